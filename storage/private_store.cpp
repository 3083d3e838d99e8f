#include "storage/private_store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "storage/atomic_file.h"
#include "base/fs.h"
#ifdef _WIN32
#include "base/win32.h"
#endif
#include "base/text.h"
#include "storage/files.h"
#include "storage/local_key.h"

namespace storage {
namespace {

namespace fs = std::filesystem;
namespace crypto = base::crypto;

// Stored files are cached documents, not media; anything larger is not ours.
constexpr std::size_t kMaxStoredBytes = storage::kDefaultReadLimitBytes;

std::unexpected<base::Error> unavailable() {
  return base::fail(base::ErrorKind::kUnavailable, std::string(kPrivateCacheUnavailable));
}

bool is_link(const fs::path& path) { return entry_kind(path) == EntryKind::kLink; }

// Opens `path` for reading without following a link at its last component. The open refuses the
// link (O_NOFOLLOW); looking at the path afterwards only decides which text to give.
base::Result<base::UniqueFd> open_for_read(const fs::path& path) {
  auto fd = storage::open_nofollow(path, open_flags(OpenFor::kReading));
  if (!fd) {
    if (is_link(path)) return unavailable();
    return std::unexpected(std::move(fd).error());
  }
  auto facts = open_file_facts(fd->get());
  if (!facts) return base::fail(fmt::format("cannot inspect {}: {}", path.string(), facts.error().text));
  if (!facts->regular) return base::fail(fmt::format("not a regular file: {}", path.string()));
  return fd;
}

base::Result<std::string> read_whole(const fs::path& path, std::size_t max_bytes) {
  auto fd = TRY(open_for_read(path));
  auto data = base::read_all(fd.get(), max_bytes);
  if (!data) return base::fail(fmt::format("cannot read {}: {}", path.string(), data.error().text));
  return data;
}

fs::path key_path_of(const fs::path& logical) { return logical.parent_path() / kPrivateCacheKeyName; }

// Deletes the plain file an older version left under the logical name. Existence follows links,
// the deletion removes the name itself (never a link's target).
base::Status delete_plain_file(const fs::path& logical) {
  std::error_code ec;
  if (!fs::exists(logical, ec)) return {};
  if (auto removed = remove_file(logical); !removed)
    return base::fail(fmt::format("cannot delete {}: {}", logical.string(), removed.error().text));
  return {};
}

// The directory's key: a file of exactly 32 bytes; any other length is refused unread.
base::Result<crypto::SecretBytes> read_key(const fs::path& path) {
  auto fd = TRY(open_for_read(path));
  auto facts = open_file_facts(fd.get());
  if (!facts || facts->bytes != crypto::kAes256KeyBytes) return unavailable();
  auto bytes = base::read_all(fd.get(), crypto::kAes256KeyBytes);
  if (!bytes) return base::fail(fmt::format("cannot read {}: {}", path.string(), bytes.error().text));
  crypto::SecretBytes key(crypto::as_bytes(*bytes));
  crypto::secure_wipe(reinterpret_cast<std::uint8_t*>(bytes->data()), bytes->size());
  if (key.size() != crypto::kAes256KeyBytes) return unavailable();
  return key;
}

}  // namespace

bool is_private_cache_unavailable(const base::Error& error) { return error.kind == base::ErrorKind::kUnavailable; }

fs::path private_cache_stored_path(const fs::path& logical) {
  fs::path stored = logical;
  stored.replace_extension(kPrivateCacheStoredExtension);
  return stored;
}

fs::path private_cache_pending_path(const fs::path& logical, std::span<const std::uint8_t> nonce) {
  fs::path pending = logical;
  pending.replace_extension(fmt::format("{}{}", kPrivateCachePendingPrefix, base::hex_encode(nonce)));
  return pending;
}

base::Result<std::string> private_cache_aad(const fs::path& logical) {
  fs::path name = logical.filename();
  if (name.empty() || name == "." || name == "..") return unavailable();
#ifdef _WIN32
  // The name is UTF-16 here; the library's narrow form of it is in the ANSI code page.
  std::string text = base::win::narrow(name.wstring());
#else
  std::string text = name.string();
#endif
  if (!base::text::is_valid_utf8(text)) return unavailable();
  return text;
}

base::Status PrivateCache::fill_random(std::span<std::uint8_t> out) const {
  auto filled = seams_.random ? seams_.random(out) : crypto::random_bytes(out);
  if (!filled) return unavailable();
  return {};
}

std::function<base::Status(std::string_view)> PrivateCache::write_steps() const {
  if (seams_.before_write_step) return seams_.before_write_step;
  return [](std::string_view name) { return run_atomic_write_hook(name); };
}

base::Status PrivateCache::step(std::string_view name) const { return write_steps()(name); }

base::Result<crypto::SecretBytes> PrivateCache::open_key(const fs::path& logical, bool create) const {
  fs::path key_path = key_path_of(logical);
  auto existing = read_key(key_path);
  if (existing) return existing;
  if (!create || !storage::is_missing(existing.error())) return std::unexpected(std::move(existing).error());

  crypto::SecretBytes fresh(crypto::kAes256KeyBytes);
  TRY_STATUS(fill_random(fresh.span()));

  std::array<std::uint8_t, 12> staging_tag{};
  TRY_STATUS(fill_random(staging_tag));
  auto made = TRY(create_key_file(key_path, fresh.view(), staging_tag));
  if (made.created) return fresh;
  // Another writer won the race (or a link appeared, which the read refuses): use what is there.
  return read_key(key_path);
}

base::Result<std::string> PrivateCache::read(const fs::path& logical) const {
  std::string aad = TRY(private_cache_aad(logical));
  fs::path stored_path = private_cache_stored_path(logical);

  auto stored = read_whole(stored_path, kMaxStoredBytes);
  if (!stored) {
    if (!storage::is_missing(stored.error())) return std::unexpected(std::move(stored).error());
    // Nothing stored: a plain file of an older version is moved into the store.
    std::string plain = TRY(read_whole(logical, kMaxStoredBytes));
    TRY_STATUS(write(logical, plain));
    return plain;
  }

  const std::string& file = *stored;
  if (file.size() < kPrivateCacheMinStoredBytes || !file.starts_with(kPrivateCacheMagic)) return unavailable();
  auto key = TRY(open_key(logical, false));
  auto bytes = crypto::as_bytes(file);
  auto nonce = bytes.subspan(kPrivateCacheMagic.size(), crypto::kAesGcmNonceBytes);
  auto sealed = bytes.subspan(kPrivateCacheMagic.size() + crypto::kAesGcmNonceBytes);
  auto opened = crypto::aes256gcm_open(key.view(), nonce, crypto::as_bytes(aad), sealed);
  if (!opened) return unavailable();
  std::string plaintext(opened->begin(), opened->end());
  crypto::secure_wipe(*opened);
  TRY_STATUS(delete_plain_file(logical));
  return plaintext;
}

base::Status PrivateCache::write(const fs::path& logical, std::string_view bytes) const {
  auto staged = TRY(stage(logical, bytes));
  return staged.commit();
}

base::Result<StagedPrivateWrite> PrivateCache::stage(const fs::path& logical, std::string_view bytes) const {
  std::string aad = TRY(private_cache_aad(logical));
  auto key = TRY(open_key(logical, true));

  std::array<std::uint8_t, crypto::kAesGcmNonceBytes> nonce{};
  TRY_STATUS(fill_random(nonce));
  auto sealed = crypto::aes256gcm_seal(key.view(), nonce, crypto::as_bytes(aad), crypto::as_bytes(bytes));
  if (!sealed) return unavailable();

  std::string file;
  file.reserve(kPrivateCacheMagic.size() + nonce.size() + sealed->size());
  file.append(kPrivateCacheMagic);
  file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  file.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());

  StagedPrivateWrite staged(logical, private_cache_pending_path(logical, nonce), write_steps());
  TRY_STATUS(step("create"));
  base::UniqueFd fd = TRY(storage::open_nofollow(staged.pending_, open_flags(OpenFor::kCreatingNew), storage::kOwnerOnlyFileMode));
  // Ours from here on: removed again unless it is committed.
  staged.created_ = true;
  // The umask may have narrowed the mode at creation; the file must be exactly owner-only.
  if (!set_mode(fd.get(), storage::kOwnerOnlyFileMode))
    return base::fail(fmt::format("cannot write {}: {}", staged.pending_.string(), base::errno_text(errno)));
  TRY_STATUS(step("write"));
  if (auto w = base::write_all(fd.get(), file); !w)
    return base::fail(fmt::format("cannot write {}: {}", staged.pending_.string(), w.error().text));
  TRY_STATUS(step("sync"));
  if (!flush_file(fd.get()))
    return base::fail(fmt::format("cannot flush {}: {}", staged.pending_.string(), base::errno_text(errno)));
  return staged;
}

StagedPrivateWrite::StagedPrivateWrite(fs::path logical, fs::path pending,
                                       std::function<base::Status(std::string_view)> before_step)
    : logical_(std::move(logical)), pending_(std::move(pending)), before_step_(std::move(before_step)) {}

StagedPrivateWrite::StagedPrivateWrite(StagedPrivateWrite&& other) noexcept
    : logical_(std::move(other.logical_)),
      pending_(std::move(other.pending_)),
      before_step_(std::move(other.before_step_)),
      created_(std::exchange(other.created_, false)) {}

StagedPrivateWrite::~StagedPrivateWrite() {
  // A sibling we did not create (the name was taken) is never ours to delete.
  if (created_) (void)remove_file(pending_);
}

base::Status StagedPrivateWrite::commit() {
  if (!created_) return unavailable();
  if (before_step_) TRY_STATUS(before_step_("rename"));
  fs::path stored_path = private_cache_stored_path(logical_);
  if (!rename_file(pending_, stored_path))
    return base::fail(fmt::format("cannot replace {}: {}", stored_path.string(), base::errno_text(errno)));
  created_ = false;
  flush_directory(stored_path.parent_path().empty() ? fs::path(".") : stored_path.parent_path());
  return delete_plain_file(logical_);
}

base::Result<std::vector<fs::path>> private_cache_numbered_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      // Worded as base's file helpers word a missing file, so callers can tell it apart.
      auto missing = storage::open_nofollow(dir, open_flags(OpenFor::kReading));
      if (!missing) return std::unexpected(std::move(missing).error());
    }
    return base::fail(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  }
  std::set<std::string> stems;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    const fs::path extension = name.extension();
    if (extension != ".json" && extension != ".enc") continue;
    std::string stem = name.stem().string();
    if (base::text::is_ascii_digits(stem)) stems.insert(std::move(stem));
  }
  if (ec) return base::fail(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  std::vector<fs::path> out;
  out.reserve(stems.size());
  for (const auto& stem : stems) out.push_back(dir / (stem + ".json"));
  return out;
}

base::Result<std::vector<PrivateCacheEntry>> PrivateCache::load_dir(const fs::path& dir) const {
  auto files = TRY(private_cache_numbered_files(dir));
  std::vector<PrivateCacheEntry> out;
  out.reserve(files.size());
  for (auto& logical : files) {
    std::string bytes = TRY(read(logical));
    out.push_back({std::move(logical), std::move(bytes)});
  }
  return out;
}

base::Result<std::string> read_private_cache(const fs::path& logical) { return PrivateCache().read(logical); }

base::Status write_private_cache(const fs::path& logical, std::string_view bytes) {
  return PrivateCache().write(logical, bytes);
}

base::Result<StagedPrivateWrite> stage_private_cache(const fs::path& logical, std::string_view bytes) {
  return PrivateCache().stage(logical, bytes);
}

base::Result<std::vector<PrivateCacheEntry>> load_private_cache_dir(const fs::path& dir) {
  return PrivateCache().load_dir(dir);
}

}  // namespace storage
