#pragma once
// The update cache: one verified package and the version it was written for, kept under the
// cache directory between runs. The folder is held open, so every file is opened, written,
// renamed and removed relative to it and a folder swapped for a link afterwards redirects
// nothing; files are opened without following links and judged by what was opened, never by a
// look at the name before opening.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"
#include "platform/paths.h"
#include "updates/package.h"

namespace updates {

class UpdateCache {
 public:
  // `updates` under the cache directory, created with its parents: "无法定位更新缓存",
  // "更新缓存路径异常" (a link in its place), "无法创建更新缓存".
  static base::Result<UpdateCache> open(const platform::Paths& paths);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path package_path() const;

  // Deletes the package, its version file and a leftover download marker; failures are ignored.
  void clear() const;

  // Through a temporary sibling, flushed and renamed over `name`: "无法保存更新缓存", and a
  // file that was there keeps its old content.
  base::Status write(std::string_view name, std::string_view bytes) const;

  // At most `cap` bytes: "更新缓存已失效，请重新下载" (missing), "更新缓存无效" (a link, a
  // folder, anything but a plain file, or larger than `cap`), "无法读取更新缓存",
  // "更新缓存过大" (grew past `cap` while being read).
  base::Result<std::string> read(std::string_view name, std::size_t cap) const;

  // The package first, its version second, so a version file never names a package not there.
  base::Status store_package(std::string_view package, std::string_view version) const;

  // The package's path when the cache holds one written for exactly `version` that verifies
  // with `signature`; otherwise the cache is cleared and there is none.
  std::optional<std::filesystem::path> load_verified(const PackageTrust& trust, std::string_view version,
                                                     std::string_view signature) const;

 private:
  UpdateCache(std::filesystem::path dir, base::UniqueFd fd) : dir_(std::move(dir)), fd_(std::move(fd)) {}
  std::filesystem::path dir_;
  base::UniqueFd fd_;
};

// `package.json`: {"version": "..."} or ["..."]; anything else, trailing text included, is none.
std::optional<std::string> parse_cached_version(std::string_view text);

}  // namespace updates
