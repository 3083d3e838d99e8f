#include "base/cipher.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex_for_tests.h"

namespace base::crypto {
namespace {

using test_vectors::flip_bit;
using test_vectors::from_hex;
using test_vectors::to_hex;

// The AES-256 case with associated data from the original GCM specification.
struct GcmVector {
  Bytes key = from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  Bytes nonce = from_hex("cafebabefacedbaddecaf888");
  Bytes aad = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Bytes plaintext = from_hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  std::string sealed =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b";
};

TEST(CryptoAesGcm, KnownAnswerSealsAndOpens) {
  const GcmVector v;
  auto sealed = aes256gcm_seal(v.key, v.nonce, v.aad, v.plaintext);
  ASSERT_TRUE(sealed) << sealed.error().text;
  EXPECT_EQ(to_hex(*sealed), v.sealed);
  auto opened = aes256gcm_open(v.key, v.nonce, v.aad, from_hex(v.sealed));
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, v.plaintext);
}

TEST(CryptoAesGcm, EmptyPlaintextIsJustTheTag) {
  const GcmVector v;
  auto sealed = aes256gcm_seal(v.key, v.nonce, {}, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), kAesGcmTagBytes);
  auto opened = aes256gcm_open(v.key, v.nonce, {}, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  // With nothing to decrypt the tag is all there is to check; a wrong one is still refused.
  EXPECT_FALSE(aes256gcm_open(v.key, v.nonce, {}, flip_bit(*sealed, 0)));
  EXPECT_FALSE(aes256gcm_open(v.key, v.nonce, as_bytes("aad"), *sealed));
}

TEST(CryptoAesGcm, AnyChangeIsRefused) {
  const GcmVector v;
  const Bytes sealed = from_hex(v.sealed);
  auto flipped = [](const Bytes& b, std::size_t at) { return flip_bit(b, at); };
  struct Case {
    const char* name;
    Bytes key, nonce, aad, sealed;
  };
  const Case cases[] = {
      {"ciphertext bit", v.key, v.nonce, v.aad, flipped(sealed, 3)},
      {"tag bit", v.key, v.nonce, v.aad, flipped(sealed, sealed.size() - 1)},
      {"nonce bit", v.key, flipped(v.nonce, 0), v.aad, sealed},
      {"aad bit", v.key, v.nonce, flipped(v.aad, 5), sealed},
      {"missing aad", v.key, v.nonce, {}, sealed},
      {"wrong key", flipped(v.key, 31), v.nonce, v.aad, sealed},
      {"truncated", v.key, v.nonce, v.aad, Bytes(sealed.begin(), sealed.end() - 1)},
      {"shorter than a tag", v.key, v.nonce, v.aad, Bytes(15, 0)},
      {"short key", Bytes(31, 1), v.nonce, v.aad, sealed},
      {"long nonce", v.key, Bytes(13, 1), v.aad, sealed},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(aes256gcm_open(c.key, c.nonce, c.aad, c.sealed)) << c.name;
  }
  EXPECT_FALSE(aes256gcm_seal(Bytes(16, 1), v.nonce, {}, v.plaintext));
  EXPECT_FALSE(aes256gcm_seal(v.key, Bytes(11, 1), {}, v.plaintext));
}

TEST(CryptoCompare, ConstantTimeEqual) {
  const Bytes a = from_hex("00112233");
  EXPECT_TRUE(constant_time_equal(a, from_hex("00112233")));
  EXPECT_FALSE(constant_time_equal(a, from_hex("00112234")));
  EXPECT_FALSE(constant_time_equal(a, from_hex("80112233")));
  EXPECT_FALSE(constant_time_equal(a, from_hex("001122")));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(CryptoRandom, FillsAndDiffers) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto none = random_bytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(CryptoSecretBytes, MovesLeaveNothingBehindAndCloneIsExplicit) {
  SecretBytes secret(from_hex("0102030405"));
  SecretBytes copy = secret.clone();
  SecretBytes moved(std::move(secret));
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_TRUE(constant_time_equal(moved.view(), copy.view()));

  SecretBytes assigned(3);
  assigned = std::move(moved);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(to_hex(assigned.view()), "0102030405");
}

TEST(CryptoWipe, ClearsTheBuffer) {
  Bytes buffer = from_hex("deadbeef");
  secure_wipe(buffer);
  EXPECT_EQ(buffer, Bytes(4, 0));
}

}  // namespace
}  // namespace base::crypto
