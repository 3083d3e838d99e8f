/*
 * Compares key generation, encapsulation and decapsulation with independently computed vectors,
 * then checks a random round trip and the refusals. The vector tests use the seeded functions,
 * because fixed seeds give output that can be compared byte for byte. Refusals start from a
 * working key pair and ciphertext, so each failure comes from the one change made.
 */
#include "operator/xwing.h"

#include <gtest/gtest.h>

#include "operator/test_vectors.h"

namespace op::xwing {
namespace {

using base::crypto::Bytes;
using op::testing::hex;
using op::testing::hex_member;
using op::testing::pq_vectors;

// Vectors that could not be parsed are not an object and give an empty array here, which the count
// check in the first test reports as a failure.
const nlohmann::json& cases() {
  const nlohmann::json& all = pq_vectors();
  static const nlohmann::json none = nlohmann::json::array();
  return all.is_object() ? all.at("xwing") : none;
}

TEST(XWing, MatchesReferenceByteForByte) {
  // Without this, an empty list would pass with nothing compared.
  ASSERT_GE(cases().size(), 2u);
  for (const auto& c : cases()) {
    auto pair = generate_from_seed(hex_member(c, "seed"));
    ASSERT_TRUE(pair) << pair.error().text;
    EXPECT_EQ(hex(pair->public_key), c["pk"].get<std::string>());

    auto enc = encapsulate_with(pair->public_key, hex_member(c, "eseed"));
    ASSERT_TRUE(enc) << enc.error().text;
    EXPECT_EQ(hex(enc->ciphertext), c["ct"].get<std::string>());
    EXPECT_EQ(hex(enc->shared_secret.view()), c["ss"].get<std::string>());

    // Takes the ciphertext from the vectors, so decapsulation is judged apart from the
    // encapsulation above.
    auto ss = decapsulate(*pair, hex_member(c, "ct"));
    ASSERT_TRUE(ss) << ss.error().text;
    EXPECT_EQ(hex(ss->view()), c["ss"].get<std::string>());
  }
}

// The vectors tamper with the ML-KEM part (implicit rejection) and with the X25519 part.
TEST(XWing, TamperedCiphertextGivesTheReferenceUnrelatedSecret) {
  for (const auto& c : cases()) {
    auto pair = generate_from_seed(hex_member(c, "seed"));
    ASSERT_TRUE(pair);
    auto ss = decapsulate(*pair, hex_member(c, "tampered_ct"));
    // Tampering is not reported as an error; it shows only in the different secret.
    ASSERT_TRUE(ss) << ss.error().text;
    EXPECT_EQ(hex(ss->view()), c["tampered_ss"].get<std::string>());
    EXPECT_NE(hex(ss->view()), c["ss"].get<std::string>());
  }
}

TEST(XWing, FailedAgreementAndWrongLengthsAreRefused) {
  auto pair = generate();
  ASSERT_TRUE(pair);
  auto enc = encapsulate(pair->public_key);
  ASSERT_TRUE(enc);
  auto ss = decapsulate(*pair, enc->ciphertext);
  ASSERT_TRUE(ss);
  EXPECT_TRUE(base::crypto::constant_time_equal(ss->view(), enc->shared_secret.view()));

  Bytes zero_point(enc->ciphertext.begin(), enc->ciphertext.end());
  // An all-zero X25519 public key leads to an all-zero agreement, which must be refused although
  // the length is right.
  std::fill(zero_point.end() - 32, zero_point.end(), 0);
  EXPECT_FALSE(decapsulate(*pair, zero_point));
  EXPECT_FALSE(decapsulate(*pair, Bytes(enc->ciphertext.begin(), enc->ciphertext.end() - 1)));

  Bytes zero_peer(pair->public_key.begin(), pair->public_key.end());
  std::fill(zero_peer.end() - 32, zero_peer.end(), 0);
  EXPECT_FALSE(encapsulate(zero_peer));
  EXPECT_FALSE(encapsulate(Bytes(pair->public_key.begin(), pair->public_key.end() - 1)));
  // One byte short of 64; the seed below is one byte over 32.
  EXPECT_FALSE(encapsulate_with(pair->public_key, Bytes(63, 1)));
  EXPECT_FALSE(generate_from_seed(Bytes(33, 1)));
}

}  // namespace
}  // namespace op::xwing
