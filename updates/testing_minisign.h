#pragma once
// Minisign files made in the test itself, under an Ed25519 key from a fixed seed: a public key as
// a build carries it and signatures of any bytes with any trusted comment, so a test can sign
// exactly the package it needs.
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "operator/entrance_fixtures.h"

namespace updates::testing {

class MinisignSigner {
 public:
  explicit MinisignSigner(std::uint8_t seed = 0x5a) : key_(seed) {
    key_id_ = {'k', 'e', 'y', '-', 't', 'e', 's', 't'};
  }

  // The public-key file in standard base64, as the build setting holds it.
  std::string public_key() const {
    const auto raw_key = *base::base64_decode(key_.public_key_text());
    std::vector<std::uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    raw.insert(raw.end(), raw_key.begin(), raw_key.end());
    return base::base64_encode("untrusted comment: minisign public key\n" + base::base64_encode(raw) + "\n");
  }

  // The prehashed signature file of `data` with `trusted_comment`, in standard base64, as a release
  // document carries it.
  std::string sign(std::string_view data, std::string_view trusted_comment) const {
    const auto digest = base::crypto::blake2b_512(base::crypto::as_bytes(data));
    const auto signature = key_.sign(digest);
    std::vector<std::uint8_t> raw{'E', 'D'};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    raw.insert(raw.end(), signature.begin(), signature.end());
    std::vector<std::uint8_t> covered = signature;
    covered.insert(covered.end(), trusted_comment.begin(), trusted_comment.end());
    const auto global = key_.sign(covered);
    return base::base64_encode("untrusted comment: signature\n" + base::base64_encode(raw) + "\ntrusted comment: " +
                               std::string(trusted_comment) + "\n" + base::base64_encode(global) + "\n");
  }

 private:
  op::testing::SigningKey key_;
  std::vector<std::uint8_t> key_id_;
};

}  // namespace updates::testing
