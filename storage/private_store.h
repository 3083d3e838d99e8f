#pragma once
// The private cache: files that must not lie on disk in the clear (kernel configurations, the
// service session, subscriptions, the cached policy, tool settings, the entrance document).
//
// A caller names a logical file, say `cores/pelk/config.yaml`; the store keeps it beside that name
// as `config.enc`:
//
//   offset 0   4 bytes   "QNP1"
//   offset 4   12 bytes  nonce, fresh for every write
//   offset 16  n bytes   AES-256-GCM ciphertext of the logical file's n bytes
//   offset 16+n 16 bytes GCM tag
//
// The associated data is the logical file's own name ("config.yaml"), so a stored file renamed
// to stand for another logical file does not open. The 32-byte key is `proxy-cache.key` in the
// same directory, created by the first write there. A write goes through the sibling
// `config.pending-<24 hex digits of the nonce>`, flushed and renamed over the stored file, so a
// reader sees the old file or the new one. A plain `config.yaml` left by an older version is
// encrypted on its first read and then deleted. Links at the stored, plain or key path are
// refused by the open itself.
//
// Errors: the store's own refusals are exactly kPrivateCacheUnavailable; file-system errors pass
// through as base's file helpers word them, so `storage::is_missing(error)` tells "nothing cached
// yet" apart. The store keeps no state and takes no lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/result.h"
#include "storage/local_key.h"

namespace storage {

inline constexpr std::string_view kPrivateCacheUnavailable = "private cache unavailable";
inline constexpr std::string_view kPrivateCacheMagic = "QNP1";
inline constexpr std::string_view kPrivateCacheKeyName = "proxy-cache.key";
inline constexpr std::string_view kPrivateCacheStoredExtension = "enc";
inline constexpr std::string_view kPrivateCachePendingPrefix = "pending-";
// Magic, nonce and tag: the size of a stored empty file.
inline constexpr std::size_t kPrivateCacheMinStoredBytes =
    4 + base::crypto::kAesGcmNonceBytes + base::crypto::kAesGcmTagBytes;

// True for the store's own refusal (damaged, foreign or tampered file, wrong key, link).
bool is_private_cache_unavailable(const base::Error& error);

// One logical file of a loaded directory.
struct PrivateCacheEntry {
  std::filesystem::path logical_path;
  std::string bytes;
};

// What a test may change: the random source, and a hook run before each step of a write
// ("create", "write", "sync", "rename") whose failure aborts the write at that step; unset, the
// atomic replace's test hook (storage/atomic_file.h) runs there.
struct StoreSeams {
  RandomSource random;
  std::function<base::Status(std::string_view step)> before_write_step;
};

// A write sealed and flushed to its pending sibling but not yet in place: `commit` renames it over
// the stored file; dropped uncommitted, it removes the sibling and the stored file stays as it was.
// Lets a caller do the slow part of a write while it waits for something else, and replace the
// stored file only once that has succeeded.
class StagedPrivateWrite {
 public:
  StagedPrivateWrite(StagedPrivateWrite&& other) noexcept;
  StagedPrivateWrite& operator=(StagedPrivateWrite&&) = delete;
  ~StagedPrivateWrite();

  // Replaces the stored file atomically (once); a failure leaves the previous one untouched.
  base::Status commit();

 private:
  friend class PrivateCache;
  StagedPrivateWrite(std::filesystem::path logical, std::filesystem::path pending,
                     std::function<base::Status(std::string_view)> before_step);

  std::filesystem::path logical_;
  std::filesystem::path pending_;
  std::function<base::Status(std::string_view)> before_step_;
  bool created_ = false;
};

class PrivateCache {
 public:
  PrivateCache() = default;
  explicit PrivateCache(StoreSeams seams) : seams_(std::move(seams)) {}

  // The logical file's bytes; storage::is_missing when neither a stored nor a plain file exists,
  // or when the stored file's key is gone (a read never creates a key).
  base::Result<std::string> read(const std::filesystem::path& logical) const;

  // Replaces the stored file atomically; a failure leaves the previous one untouched.
  base::Status write(const std::filesystem::path& logical, std::string_view bytes) const;
  // The same write up to the replacement: sealed, written and flushed beside the stored file.
  base::Result<StagedPrivateWrite> stage(const std::filesystem::path& logical, std::string_view bytes) const;

  // Every numbered logical file of `dir` (`<digits>.json`, stored as `<digits>.enc`), read in
  // ascending byte order of the digits text (so "10" before "9"). Any failure fails the load.
  base::Result<std::vector<PrivateCacheEntry>> load_dir(const std::filesystem::path& dir) const;

  // The directory's key; `create` (writes only) makes one when the directory has none.
  base::Result<base::crypto::SecretBytes> open_key(const std::filesystem::path& logical,
                                                   bool create) const;

 private:
  base::Status fill_random(std::span<std::uint8_t> out) const;
  std::function<base::Status(std::string_view)> write_steps() const;
  base::Status step(std::string_view name) const;

  StoreSeams seams_;
};

// The program-wide operations, over the operating system's random source.
base::Result<std::string> read_private_cache(const std::filesystem::path& logical);
base::Status write_private_cache(const std::filesystem::path& logical, std::string_view bytes);
base::Result<StagedPrivateWrite> stage_private_cache(const std::filesystem::path& logical, std::string_view bytes);
base::Result<std::vector<PrivateCacheEntry>> load_private_cache_dir(const std::filesystem::path& dir);

// The associated data: the logical file's name; kPrivateCacheUnavailable when the path has no
// final file name or the name is not UTF-8.
base::Result<std::string> private_cache_aad(const std::filesystem::path& logical);

// `config.yaml` -> `config.enc`.
std::filesystem::path private_cache_stored_path(const std::filesystem::path& logical);

// `config.yaml` -> `config.pending-<hex of nonce>`.
std::filesystem::path private_cache_pending_path(const std::filesystem::path& logical,
                                                 std::span<const std::uint8_t> nonce);

// The numbered logical files of `dir` in load order (`<digits>.json` for every `<digits>.json`
// or `<digits>.enc` present), without reading them.
base::Result<std::vector<std::filesystem::path>> private_cache_numbered_files(
    const std::filesystem::path& dir);

}  // namespace storage
