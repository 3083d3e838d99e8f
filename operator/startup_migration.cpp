/*
 * Encrypts plain files by reading them through the private cache and dropping what was read, one
 * file at a time, so that a folder pass can collect failures and still reach the last file.
 */
#include "operator/startup_migration.h"

#include <string>

#include <fmt/format.h>

#include "storage/private_store.h"

namespace op {

base::Status migrate_private_cache_file(const std::filesystem::path& file) {
  TRY_STATUS(read_private_cache(file));
  return {};
}

base::Status migrate_private_cache_folder(const std::filesystem::path& dir) {
  auto files = TRY(private_cache_numbered_files(dir));
  std::string failures;
  for (const auto& logical : files) {
    auto moved = migrate_private_cache_file(logical);
    if (moved) continue;
    // Added only from the second failure on.
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("{}: {}", logical.string(), moved.error().text);
  }
  if (!failures.empty()) return base::fail(std::move(failures));
  return {};
}

}  // namespace op
