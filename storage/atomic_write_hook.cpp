// The test hook of the atomic replace, the missing-file test and the removal of a replace's
// leftovers, shared by the replace's Linux and Windows forms.
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "storage/atomic_file.h"

namespace storage {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
AtomicWriteHook& hook() {
  static AtomicWriteHook h;
  return h;
}

}  // namespace

void set_atomic_write_hook_for_testing(AtomicWriteHook h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

base::Status run_atomic_write_hook(std::string_view step) {
  AtomicWriteHook h;
  {
    std::lock_guard lock(hook_mutex());
    h = hook();
  }
  if (h) return h(step);
  return {};
}

bool is_missing(const base::Error& error) { return error.kind == base::ErrorKind::kMissing; }

std::string atomic_write_temp_prefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".tmp-";
}

base::Status remove_atomic_write_leftovers(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string prefix = atomic_write_temp_prefix(path);
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return base::fail(dir.string() + ": " + ec.message());
  }
  std::string failures;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (!entry.filename().string().starts_with(prefix)) continue;
    // A leftover is a file; anything else of that name is not ours to remove.
    std::error_code type_ec;
    if (!fs::is_regular_file(fs::symlink_status(entry, type_ec))) continue;
    std::error_code rm_ec;
    fs::remove(entry, rm_ec);
    if (rm_ec) failures += (failures.empty() ? "" : "; ") + entry.string() + ": " + rm_ec.message();
  }
  if (ec) return base::fail(dir.string() + ": " + ec.message());
  if (!failures.empty()) return base::fail(failures);
  return {};
}

}  // namespace storage
