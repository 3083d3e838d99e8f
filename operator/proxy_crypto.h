#pragma once
// The hybrid envelope: answers of the operator API that carry secrets arrive encrypted to a
// key pair made for that one request. The request sends an X-Wing public key; the answer's
// `data` is {version 2, suite, key, nonce, ciphertext} (the last three base64url without
// padding), opened with X-Wing, HKDF-SHA256 (empty salt, the suite label as info) and
// AES-256-GCM (the suite label as associated data). Every failure to open is the one text
// kEnvelopeDecryptFailed: a caller learns nothing about which step refused.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/result.h"
#include "operator/xwing.h"

namespace op {

inline constexpr std::string_view kEnvelopeDecryptFailed = "代理配置解密失败";
inline constexpr std::int64_t kEnvelopeVersion = 2;

inline constexpr std::string_view kSuiteEntranceKey =
    "qentra-entrance-key-v2:X25519+ML-KEM-768:HKDF-SHA256:AES-256-GCM";
inline constexpr std::string_view kSuiteSubscription =
    "qentra-subscription-v2:X25519+ML-KEM-768:HKDF-SHA256:AES-256-GCM";
inline constexpr std::string_view kSuiteProxy =
    "qentra-proxy-v2:X25519+ML-KEM-768:HKDF-SHA256:AES-256-GCM";

// One request's key pair: made before the request, used once to open its answer, then dropped;
// the private halves are wiped when it goes away and never leave the process.
struct EnvelopeKeyPair {
  std::string suite;
  xwing::KeyPair keys;

  // The 1216-byte public key (ML-KEM-768 encapsulation key, then the X25519 public key).
  const xwing::PublicKey& public_key() const { return keys.public_key; }
  // The public key as the request carries it: base64url without padding.
  std::string public_key_text() const;
};

base::Error envelope_decrypt_failed();

base::Result<EnvelopeKeyPair> generate_envelope_keypair(std::string_view suite);

// Opens the envelope under the answer's member `data` and parses its plaintext as JSON.
base::Result<nlohmann::json> open_envelope(const EnvelopeKeyPair& key_pair,
                                           const nlohmann::json& answer);

// The sender's side, for the operator API stand-in and tests: encapsulates to the request's
// public key with fresh randomness and returns the envelope object that goes under `data`.
// The plaintext is sent as given (the receiver expects a JSON text).
base::Result<nlohmann::json> seal_envelope(base::crypto::ByteView public_key,
                                           std::string_view suite, std::string_view plaintext);
// The same with the public key as the request carried it (base64url without padding).
base::Result<nlohmann::json> seal_envelope(std::string_view public_key_text,
                                           std::string_view suite, std::string_view plaintext);

}  // namespace op
