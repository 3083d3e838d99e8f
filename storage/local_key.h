#pragma once
// Key files: 32 raw bytes, owner-only, created once and never rewritten. Used by the private
// cache (`proxy-cache.key` per directory) and the saved login (`local.key`).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/result.h"

namespace storage {

inline constexpr std::string_view kLocalKeyName = "local.key";

using RandomSource = std::function<base::Status(std::span<std::uint8_t>)>;

// Creates the key file `name` in the directory `dir_fd`, failing with `created == false` when a
// file (or link) of that name already exists. The bytes go to a staging sibling first
// (`<stem>.pending-<hex of staging_tag>`), flushed, then linked into place: a reader never meets a
// short key, and a failed write leaves nothing behind that would lock the directory's files.
struct KeyFileCreation {
  bool created = false;
};
base::Result<KeyFileCreation> create_key_file_at(int dir_fd, std::string_view name, base::crypto::ByteView key,
                                                 std::span<const std::uint8_t> staging_tag);
// The same for a path; its directory may be reached through links, the file itself may not.
base::Result<KeyFileCreation> create_key_file(const std::filesystem::path& path, base::crypto::ByteView key,
                                              std::span<const std::uint8_t> staging_tag);

// Opens the account store directory without following a link in its place
// ("账号目录不能是符号链接"), so every file operation of the saved login happens inside the
// directory that was checked, not one swapped in afterwards.
base::Result<base::UniqueFd> open_account_dir(const std::filesystem::path& dir);

// The account store's `local.key` as the AES-256-GCM key of `session.enc`. With `create`, a
// missing key is made from `random` (the system's source when empty). Texts are the user's.
base::Result<base::crypto::SecretBytes> load_local_key_at(int dir_fd, bool create, const RandomSource& random = {});
base::Result<base::crypto::SecretBytes> load_local_key(const std::filesystem::path& dir, bool create,
                                                       const RandomSource& random = {});

}  // namespace storage
