/*
 * Checks the deterministic entry points byte for byte, as hex text, against reference vectors,
 * then runs the random ones as a round trip and feeds damaged inputs to all but the random ones.
 * The vectors come from one shared JSON document through cases(). The vector tests loop over that
 * list and would pass on an empty one, so the test that counts the cases is what makes an empty
 * list fail.
 */
#include "operator/ml_kem.h"

#include <gtest/gtest.h>

#include "operator/test_vectors.h"

namespace op::ml_kem {
namespace {

using base::crypto::Bytes;
using op::testing::hex;
using op::testing::hex_member;
using op::testing::pq_vectors;

// A document that is not an object gives an empty array instead of an exception from at(). The
// fallback is static because the function returns a reference.
const nlohmann::json& cases() {
  const nlohmann::json& all = pq_vectors();
  EXPECT_FALSE(all.is_discarded()) << "pq_vectors.json unreadable";
  static const nlohmann::json none = nlohmann::json::array();
  return all.is_object() ? all.at("ml_kem768") : none;
}

TEST(MlKem, VectorsAreLoaded) { EXPECT_GE(cases().size(), 3u); }

TEST(MlKem, KeyGenerationMatchesReference) {
  for (const auto& c : cases()) {
    auto pair = generate_from_seeds(hex_member(c, "d"), hex_member(c, "z"));
    ASSERT_TRUE(pair) << pair.error().text;
    EXPECT_EQ(hex(pair->encapsulation_key), c["ek"].get<std::string>());
    EXPECT_EQ(hex(pair->decapsulation_key.view()), c["dk"].get<std::string>());
  }
}

TEST(MlKem, EncapsulationMatchesReference) {
  for (const auto& c : cases()) {
    auto enc = encapsulate_with(hex_member(c, "ek"), hex_member(c, "m"));
    ASSERT_TRUE(enc) << enc.error().text;
    EXPECT_EQ(hex(enc->ciphertext), c["ct"].get<std::string>());
    EXPECT_EQ(hex(enc->shared_secret.view()), c["ss"].get<std::string>());
  }
}

TEST(MlKem, DecapsulationRecoversSecretAndRejectsImplicitly) {
  for (const auto& c : cases()) {
    const Bytes dk = hex_member(c, "dk");
    auto ss = decapsulate(dk, hex_member(c, "ct"));
    ASSERT_TRUE(ss) << ss.error().text;
    EXPECT_EQ(hex(ss->view()), c["ss"].get<std::string>());

    // A tampered ciphertext is not an error: it yields J(z || c), the same pseudo-random key
    // the reference computes, and never the real secret.
    auto rejected = decapsulate(dk, hex_member(c, "tampered_ct"));
    ASSERT_TRUE(rejected) << rejected.error().text;
    EXPECT_EQ(hex(rejected->view()), c["rejected_ss"].get<std::string>());
    EXPECT_NE(hex(rejected->view()), c["ss"].get<std::string>());
  }
}

TEST(MlKem, FreshKeysRoundTrip) {
  for (int i = 0; i < 5; ++i) {
    auto pair = generate();
    ASSERT_TRUE(pair);
    auto enc = encapsulate(pair->encapsulation_key);
    ASSERT_TRUE(enc);
    auto ss = decapsulate(pair->decapsulation_key.view(), enc->ciphertext);
    ASSERT_TRUE(ss);
    // This comparison carries the test: a wrong ciphertext still decapsulates successfully, but to
    // the rejection key, so the ASSERT on ss would not notice it.
    EXPECT_TRUE(base::crypto::constant_time_equal(ss->view(), enc->shared_secret.view()));
  }
}

TEST(MlKem, MalformedInputsAreRefused) {
  // Stops the test before cases()[0], since indexing past the end of a const JSON array is
  // undefined.
  ASSERT_FALSE(cases().empty());
  const auto& c = cases()[0];
  const Bytes ek = hex_member(c, "ek");
  const Bytes dk = hex_member(c, "dk");
  const Bytes ct = hex_member(c, "ct");
  const Bytes m = hex_member(c, "m");

  Bytes ek_out_of_range = ek;  // first coefficient 4095 >= q
  // Coefficients are packed in 12 bits, low bits first: byte 0 gives 0xff and the low nibble of
  // byte 1 gives 0xf00, together 0xfff.
  ek_out_of_range.at(0) = 0xff;
  ek_out_of_range.at(1) |= 0x0f;
  Bytes dk_foreign_ek = dk;  // the embedded key no longer matches its hash
  // The packed secret vector takes the first 1152 bytes, so this flips one bit in byte 10 of the
  // embedded encapsulation key.
  dk_foreign_ek.at(1152 + 10) ^= 0x01;

  EXPECT_FALSE(encapsulate_with(Bytes(ek.begin(), ek.end() - 1), m));
  EXPECT_FALSE(encapsulate_with(ek_out_of_range, m));
  EXPECT_FALSE(encapsulate_with(ek, Bytes(31, 0)));
  EXPECT_FALSE(decapsulate(Bytes(dk.begin(), dk.end() - 1), ct));
  EXPECT_FALSE(decapsulate(dk_foreign_ek, ct));
  EXPECT_FALSE(decapsulate(dk, Bytes(ct.begin(), ct.end() - 1)));
  EXPECT_FALSE(generate_from_seeds(Bytes(31, 0), Bytes(32, 0)));
}

}  // namespace
}  // namespace op::ml_kem
