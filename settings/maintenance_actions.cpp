#include "settings/maintenance_actions.h"

#include "base/fs.h"
#include "platform/tree_removal.h"
#include "settings/constants.h"

namespace settings {

namespace fs = std::filesystem;

namespace {

// The target's own names, below the cache directory.
std::vector<std::string> components(std::string_view relative) {
  std::vector<std::string> out;
  for (const auto& part : fs::path(relative)) out.push_back(part.string());
  return out;
}

// The target, each directory between it and the cache directory, and the cache directory itself
// must each be what they say: a link or junction anywhere on that way is refused.
base::Status check_way(const fs::path& cache_dir, const std::vector<std::string>& parts) {
  std::vector<fs::path> way{cache_dir};
  for (const auto& part : parts) way.push_back(way.back() / part);
  for (auto it = way.rbegin(); it != way.rend(); ++it) {
    if (TRY(platform::is_link(*it))) return base::fail(std::string(kCachePathUnsafeText));
  }
  return {};
}

}  // namespace

base::Result<bool> clear_web_caches(const fs::path& cache_dir) {
  bool removed = false;
  for (std::string_view target : kWebCacheTargets) {
    const fs::path path = cache_dir / target;
    if (!base::path_facts(path, /*follow_links=*/true)) continue;
    const std::vector<std::string> parts = components(target);
    TRY_STATUS(check_way(cache_dir, parts));
    // The directory holding the target, reached by walking down so nothing swapped in after the
    // check can lead outside.
    auto parent = platform::open_dir_beneath(cache_dir, std::span(parts).first(parts.size() - 1));
    if (!parent || !platform::remove_tree_at(parent->get(), parts.back()))
      return base::fail(std::string(kCacheRemoveFailedText));
    removed = true;
  }
  return removed;
}

base::Result<std::string> run_maintenance_action(const platform::Paths& paths, WebViewWindows& windows,
                                                 const std::string& action) {
  if (action == "dns") return base::fail(std::string(kDnsFlushUnsupportedText));
  if (action != "cache") return base::fail(std::string(kMaintenanceActionUnknownText));
  const fs::path cache_dir = TRY(paths.cache_dir());
  const bool removed = TRY(clear_web_caches(cache_dir));
  for (const std::string& label : windows.labels()) {
    if (!label.starts_with(kSupportPlayerWindowPrefix)) continue;
    if (!windows.clear_browsing_data(label)) return base::fail(std::string(kSupportCacheFailedText));
  }
  return std::string(removed ? kCacheClearedText : kCacheEmptyText);
}

}  // namespace settings
