#pragma once
// `maintenance_run`: clearing the web view's network caches (and the support media windows'
// browsing data), or a DNS flush this platform does not offer. Sign-in data, profile, lines and
// settings are never touched.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/paths.h"

namespace settings {

// The open web view windows as the desktop shell knows them.
class WebViewWindows {
 public:
  virtual ~WebViewWindows() = default;
  virtual std::vector<std::string> labels() = 0;
  virtual base::Status clear_browsing_data(const std::string& label) = 0;
};

// Removes the cache targets below `cache_dir`; answers whether one was removed.
base::Result<bool> clear_web_caches(const std::filesystem::path& cache_dir);

base::Result<std::string> run_maintenance_action(const platform::Paths& paths, WebViewWindows& windows,
                                                 const std::string& action);

}  // namespace settings
