#pragma once
// Test fixtures: entrance documents signed and encrypted as the operator makes them.
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "operator/constants.h"
#include "operator/network_routes.h"

namespace op {

// The application id as a string, for the texts the tests build and expect.
inline const std::string kApp(kApplicationId);
// A session token the test operator hands out, and the one a renewal replaces it with.
inline const std::string kToken = "token-0123456789abcdefghij";
inline const std::string kNewToken = "token-renewed-0123456789abcdef";
// The path of a client API call.
inline std::string api(std::string_view path) { return std::string(kClientApiPrefix) + std::string(path); }

}  // namespace op

namespace op::testing {

using Json = nlohmann::json;

// An Ed25519 key made from a fixed seed, so tests can build several distinct signers.
class SigningKey {
 public:
  explicit SigningKey(std::uint8_t seed_byte) {
    std::vector<std::uint8_t> seed(32, seed_byte);
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::vector<std::uint8_t> pub(32);
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key_, pub.data(), &len);
    public_key_text_ = base::base64_encode(pub);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::string& public_key_text() const { return public_key_text_; }

  std::vector<std::uint8_t> sign(base::crypto::ByteView message) const {
    std::vector<std::uint8_t> signature(64);
    std::size_t len = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, signature.data(), &len, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return signature;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string public_key_text_;
};

inline std::vector<std::uint8_t> entrance_aes_key(std::uint8_t fill = 0x42) {
  return std::vector<std::uint8_t>(32, fill);
}
inline std::string entrance_aes_key_text(std::uint8_t fill = 0x42) {
  return base::base64_encode(entrance_aes_key(fill));
}

inline Json entrance_content(std::vector<std::string> gateways, std::vector<std::string> files, Json revision,
                             std::string_view application_id = kApplicationId) {
  Json content{{"version", 2}, {"application_id", std::string(application_id)}, {"gateways", gateways},
               {"files", files}};
  if (!revision.is_null()) content["revision"] = revision;
  return content;
}

// The signed and encrypted document of a content text (any bytes) or of a content. `claimed_key`
// replaces the `public_key` member when set (a document that claims one key and is signed with
// another).
inline Json entrance_document_of_text(std::string_view plain, const SigningKey& signer,
                                      std::uint8_t aes_fill = 0x42, std::string_view application_id = kApplicationId,
                                      const std::string* claimed_key = nullptr) {
  std::vector<std::uint8_t> nonce(12, 0x11);
  const std::string aad = std::string(kEntranceSuite) + ":" + std::string(application_id);
  auto sealed = base::crypto::aes256gcm_seal(entrance_aes_key(aes_fill), nonce, base::crypto::as_bytes(aad),
                                             base::crypto::as_bytes(plain));
  std::vector<std::uint8_t> payload(nonce);
  payload.insert(payload.end(), sealed->begin(), sealed->end());
  return Json{{"version", 2},
              {"suite", std::string(kEntranceSuite)},
              {"public_key", claimed_key != nullptr ? *claimed_key : signer.public_key_text()},
              {"payload", base::base64_encode(payload)},
              {"signature", base::base64_encode(signer.sign(payload))}};
}

inline Json entrance_document(const Json& content, const SigningKey& signer,
                              std::uint8_t aes_fill = 0x42, std::string_view application_id = kApplicationId,
                              const std::string* claimed_key = nullptr) {
  return entrance_document_of_text(base::json::dump(content), signer, aes_fill, application_id, claimed_key);
}

// The limits for servers that are local and answer unless a test stops them. The build's limits
// are made for the internet; under the sanitizers on a loaded machine a local exchange has
// outlasted them, which a test must never mistake for a server that did not answer.
inline constexpr std::chrono::milliseconds kLocalExchangeLimit = std::chrono::seconds(60);

inline RouteConfig local_route_config(std::string origin) {
  RouteConfig config{std::move(origin), std::string(kApplicationId), ""};
  config.limits = ExchangeLimits{kLocalExchangeLimit, kLocalExchangeLimit, kLocalExchangeLimit, kLocalExchangeLimit};
  return config;
}

}  // namespace op::testing
