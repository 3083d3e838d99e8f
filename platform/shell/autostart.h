#pragma once
// Start at login through an XDG autostart entry: a desktop entry file in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) that starts the program with no extra
// arguments when the user's session begins.
#include <filesystem>
#include <string>

#include "base/result.h"

namespace platform::shell {

class Autostart {
 public:
  // `dir` holds the entry; `file_stem` names it (the application identifier); `executable` is
  // the program to start; `name` is shown by the session's start-up settings.
  Autostart(std::filesystem::path dir, std::string file_stem, std::string executable,
            std::string name);

  // The autostart directory the desktop uses for this user.
  static std::filesystem::path default_dir();

  base::Result<bool> is_enabled() const;
  base::Status enable() const;
  base::Status disable() const;

  std::filesystem::path entry_path() const;
  std::string entry_text() const;

 private:
  std::filesystem::path dir_;
  std::string file_stem_;
  std::string executable_;
  std::string name_;
};

// Quotes a program path for the Exec key of a desktop entry.
std::string desktop_exec_quote(std::string_view path);

}  // namespace platform::shell
