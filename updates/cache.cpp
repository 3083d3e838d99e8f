#include "updates/cache.h"

#include <array>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "storage/atomic_file.h"
#include "storage/files.h"
#include "updates/constants.h"

namespace updates {
namespace {

namespace fs = std::filesystem;

base::Status failed(std::string_view text) { return base::fail(std::string(text)); }

// "package.bin" → "package.part-<24 hex digits>".
std::string temporary_name(std::string_view target, std::span<const std::uint8_t> random) {
  const fs::path name(target);
  return name.stem().string() + ".part-" + base::hex_encode(random);
}

}  // namespace

base::Result<UpdateCache> UpdateCache::open(const platform::Paths& paths) {
  auto cache_dir = paths.cache_dir();
  if (!cache_dir) return base::fail(std::string(kCacheNotFoundText));
  fs::path dir = *cache_dir / std::string(kCacheFolder);
  if (storage::entry_kind(dir) == storage::EntryKind::kLink) return base::fail(std::string(kCachePathText));
  if (!storage::create_private_dirs(dir)) return base::fail(std::string(kCacheCreateText));
  base::UniqueFd fd = storage::open_directory_nofollow(dir);
  if (!fd) {
    if (storage::entry_kind(dir) == storage::EntryKind::kLink) return base::fail(std::string(kCachePathText));
    return base::fail(std::string(kCacheCreateText));
  }
  return UpdateCache(std::move(dir), std::move(fd));
}

fs::path UpdateCache::package_path() const { return dir_ / std::string(kPackageFile); }

void UpdateCache::clear() const {
  for (std::string_view name : {kPendingDownloadFile, kPackageFile, kVersionFile})
    (void)storage::remove_in_dir(fd_.get(), std::string(name));
}

base::Status UpdateCache::write(std::string_view name, std::string_view bytes) const {
  std::array<std::uint8_t, 12> random{};
  if (!base::crypto::random_bytes(random)) return failed(kCacheWriteText);
  const std::string temporary = temporary_name(name, random);
  base::UniqueFd file = storage::create_new_in_dir(fd_.get(), temporary, storage::kOwnerOnlyFileMode);
  if (!file) return failed(kCacheWriteText);
  // The rename happens with the handle still open; the old target stays whole until then.
  const bool written = base::write_all(file.get(), bytes) && storage::flush_file(file.get()) &&
                       storage::rename_in_dir(fd_.get(), temporary, std::string(name));
  file.reset();
  (void)storage::remove_in_dir(fd_.get(), temporary);
  if (!written) return failed(kCacheWriteText);
  return {};
}

base::Result<std::string> UpdateCache::read(std::string_view name, std::size_t cap) const {
  const std::string file_name(name);
  base::UniqueFd file = storage::open_in_dir_for_reading(fd_.get(), file_name);
  if (!file) {
    // Only the answer's text depends on this look; nothing was opened.
    switch (storage::entry_kind_in_dir(fd_.get(), file_name)) {
      case storage::EntryKind::kMissing: return base::fail(std::string(kCacheGoneText));
      case storage::EntryKind::kLink:
      case storage::EntryKind::kDirectory:
      case storage::EntryKind::kOther: return base::fail(std::string(kCacheInvalidText));
      default: return base::fail(std::string(kCacheReadText));
    }
  }
  auto facts = storage::open_file_facts(file.get());
  if (!facts) return base::fail(std::string(kCacheReadText));
  if (!facts->regular || facts->bytes > cap) return base::fail(std::string(kCacheInvalidText));
  storage::set_blocking(file.get());
  std::string out;
  out.reserve(static_cast<std::size_t>(facts->bytes));
  std::array<char, 64 * 1024> buffer{};
  while (out.size() <= cap) {
    const std::size_t want = std::min(buffer.size(), cap + 1 - out.size());
    auto got = storage::read_some(file.get(), buffer.data(), want);
    if (!got) return base::fail(std::string(kCacheReadText));
    if (*got == 0) break;
    out.append(buffer.data(), *got);
  }
  if (out.size() > cap) return base::fail(std::string(kCacheTooLargeText));
  return out;
}

base::Status UpdateCache::store_package(std::string_view package, std::string_view version) const {
  TRY_STATUS(write(kPackageFile, package));
  return write(kVersionFile, nlohmann::json{{"version", std::string(version)}}.dump());
}

std::optional<fs::path> UpdateCache::load_verified(const PackageTrust& trust, std::string_view version,
                                                   std::string_view signature) const {
  auto found = [&]() -> std::optional<fs::path> {
    auto version_text = read(kVersionFile, kMaxVersionFileBytes);
    if (!version_text) return std::nullopt;
    const auto cached = parse_cached_version(*version_text);
    if (!cached || *cached != version) return std::nullopt;
    auto package = read(kPackageFile, kMaxPackageBytes);
    if (!package) return std::nullopt;
    if (!verify_package(trust, base::crypto::as_bytes(*package), signature, version)) return std::nullopt;
    return package_path();
  }();
  if (!found) clear();
  return found;
}

std::optional<std::string> parse_cached_version(std::string_view text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_object()) {
    const auto it = doc.find("version");
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  } else if (doc.is_array() && doc.size() == 1 && doc[0].is_string()) {
    return doc[0].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace updates
