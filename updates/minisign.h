#pragma once
// Minisign public keys and signatures, and the check of a package against them. A signature
// over BLAKE2b-512 of the file ("ED") and the older one over the file itself ("Ed") are both
// accepted; either way the global signature over the signature and its trusted comment must hold,
// so the trusted comment (which names the signed version) cannot be swapped.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/result.h"

namespace updates {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": over BLAKE2b-512 of the file; "Ed": over the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file: an untrusted comment line, then the base64 key line.
base::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);

// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
base::Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Checks the key id, the signature over the data and the global signature over the comment.
base::Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig, base::crypto::ByteView data);

// The first TAB-separated field of the trusted comment that starts with "version:", without the
// prefix and untrimmed; none when no field does.
std::optional<std::string> signed_version_field(std::string_view trusted_comment);

// Standard padded base64 whose bytes are UTF-8 text, as release documents carry keys and signatures.
base::Result<std::string> decode_base64_text(std::string_view text);

}  // namespace updates
