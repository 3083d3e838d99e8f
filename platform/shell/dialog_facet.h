/*
 * Lets callers ask for files without knowing the platform's dialog: they fill in DialogOptions and
 * get paths back, with cancelling kept apart from failure.
 */
#pragma once
// Native file dialogs.
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::shell {

struct FileFilter {
  std::string name;
  // Written without a dot, as in "pdf"; a lone "*" stands for any file.
  std::vector<std::string> extensions;
};

struct DialogOptions {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
  bool multiple = false;
};

class DialogFacet {
 public:
  virtual ~DialogFacet() = default;

  // An empty result means the user cancelled.
  virtual base::Result<std::vector<std::string>> dialog_open(const DialogOptions& options) = 0;
  // Cancelling gives an empty optional inside a successful result.
  virtual base::Result<std::optional<std::string>> dialog_save(const DialogOptions& options) = 0;
};

}  // namespace platform::shell
