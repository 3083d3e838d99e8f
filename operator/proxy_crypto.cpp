#include "operator/proxy_crypto.h"

#include <string>

#include "base/base64.h"
#include "base/json.h"

namespace op {
namespace {

using base::crypto::ByteView;
using base::crypto::Bytes;
using base::crypto::SecretBytes;

// HKDF-SHA256 with an empty salt and the suite label as info gives the AES-256 key.
base::Result<SecretBytes> derive_aes_key(const SecretBytes& shared_secret, std::string_view suite) {
  return base::crypto::hkdf_sha256({}, shared_secret.view(), base::crypto::as_bytes(suite),
                                   base::crypto::kAes256KeyBytes);
}

// The member `name` of an object, or null when absent or when `object` is not an object.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object() || !object.contains(name)) return nullptr;
  return &object[name];
}

// A string member decoded as base64url without padding, of exactly `size` bytes when size > 0.
base::Result<Bytes> decoded_member(const nlohmann::json& data, const char* name, std::size_t size) {
  const nlohmann::json* value = member(data, name);
  if (value == nullptr || !value->is_string()) return base::fail("missing member");
  Bytes bytes = TRY(base::base64url_decode(value->get_ref<const std::string&>()));
  if (size != 0 && bytes.size() != size) return base::fail("wrong length");
  return bytes;
}

// The steps of opening; their own error texts stay inside this file.
base::Result<nlohmann::json> open(const EnvelopeKeyPair& key_pair, const nlohmann::json& answer) {
  const nlohmann::json* data = member(answer, "data");
  if (data == nullptr || !data->is_object()) return base::fail("no envelope");

  // An integer 2 only: 2.0 and "2" are refused.
  const nlohmann::json* version = member(*data, "version");
  if (version == nullptr || !version->is_number_integer()) return base::fail("version");
  if (version->is_number_unsigned() ? version->get<std::uint64_t>() != 2
                                    : version->get<std::int64_t>() != kEnvelopeVersion) {
    return base::fail("version");
  }
  const nlohmann::json* suite = member(*data, "suite");
  if (suite == nullptr || !suite->is_string() ||
      suite->get_ref<const std::string&>() != key_pair.suite) {
    return base::fail("suite");
  }

  const Bytes key = TRY(decoded_member(*data, "key", xwing::kCiphertextBytes));
  const Bytes nonce = TRY(decoded_member(*data, "nonce", base::crypto::kAesGcmNonceBytes));
  const Bytes ciphertext = TRY(decoded_member(*data, "ciphertext", 0));

  const SecretBytes shared = TRY(xwing::decapsulate(key_pair.keys, key));
  const SecretBytes aes_key = TRY(derive_aes_key(shared, key_pair.suite));
  Bytes plaintext = TRY(base::crypto::aes256gcm_open(aes_key.view(), nonce,
                                                     base::crypto::as_bytes(key_pair.suite),
                                                     ciphertext));
  auto value = base::json::parse(
      std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  base::crypto::secure_wipe(plaintext);
  return value;
}

}  // namespace

base::Error envelope_decrypt_failed() { return base::Error(std::string(kEnvelopeDecryptFailed)); }

std::string EnvelopeKeyPair::public_key_text() const {
  return base::base64url_encode(std::span<const std::uint8_t>(keys.public_key));
}

base::Result<EnvelopeKeyPair> generate_envelope_keypair(std::string_view suite) {
  auto keys = xwing::generate();
  if (!keys) return std::unexpected(envelope_decrypt_failed());
  return EnvelopeKeyPair{std::string(suite), std::move(*keys)};
}

base::Result<nlohmann::json> open_envelope(const EnvelopeKeyPair& key_pair,
                                           const nlohmann::json& answer) {
  try {
    auto value = open(key_pair, answer);
    if (!value) return std::unexpected(envelope_decrypt_failed());
    return value;
  } catch (const std::exception&) {
    // A JSON accessor or an allocation that throws is one more way of failing to open.
    return std::unexpected(envelope_decrypt_failed());
  }
}

base::Result<nlohmann::json> seal_envelope(ByteView public_key, std::string_view suite,
                                           std::string_view plaintext) {
  const xwing::Encapsulation encapsulated = TRY(xwing::encapsulate(public_key));
  const SecretBytes aes_key = TRY(derive_aes_key(encapsulated.shared_secret, suite));
  const Bytes nonce = TRY(base::crypto::random_bytes(base::crypto::kAesGcmNonceBytes));
  const Bytes sealed = TRY(base::crypto::aes256gcm_seal(
      aes_key.view(), nonce, base::crypto::as_bytes(suite), base::crypto::as_bytes(plaintext)));
  return nlohmann::json{
      {"version", kEnvelopeVersion},
      {"suite", suite},
      {"key", base::base64url_encode(std::span<const std::uint8_t>(encapsulated.ciphertext))},
      {"nonce", base::base64url_encode(std::span<const std::uint8_t>(nonce))},
      {"ciphertext", base::base64url_encode(std::span<const std::uint8_t>(sealed))},
  };
}

base::Result<nlohmann::json> seal_envelope(std::string_view public_key_text, std::string_view suite,
                                           std::string_view plaintext) {
  auto public_key = base::base64url_decode(public_key_text);
  if (!public_key || public_key->size() != xwing::kPublicKeyBytes) {
    return base::fail("envelope public key invalid");
  }
  return seal_envelope(ByteView(*public_key), suite, plaintext);
}

}  // namespace op
