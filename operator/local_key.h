#pragma once
// Key files: 32 raw bytes, owner-only, created once and never rewritten. Used by the private
// cache (`proxy-cache.key` per directory) and the saved login (`local.key`).
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/crypto.h"
#include "base/result.h"

namespace op {

inline constexpr std::string_view kLocalKeyName = "local.key";

// Creates `path` holding `key`, failing with `created == false` when a file already exists there.
// The bytes go to a staging sibling first (flushed) and are linked into place, so a reader never
// meets a short key and a failed write leaves nothing behind. `staging_tag` names the sibling
// (`<stem>.pending-<hex>`), so concurrent creators never share one.
struct KeyFileCreation {
  bool created = false;
};
base::Result<KeyFileCreation> create_key_file(const std::filesystem::path& path, base::crypto::ByteView key,
                                              std::span<const std::uint8_t> staging_tag);

// The account store's `local.key` in `dir` as the AES-256-GCM key of `session.enc`. With `create`,
// a missing key is made from `random` (the system's source when empty). Texts are the user's.
using RandomSource = std::function<base::Status(std::span<std::uint8_t>)>;
base::Result<base::crypto::SecretBytes> load_local_key(const std::filesystem::path& dir, bool create,
                                                       const RandomSource& random = {});

}  // namespace op
