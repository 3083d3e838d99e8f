#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex_for_tests.h"

namespace base::crypto {
namespace {

using test_vectors::flip_bit;
using test_vectors::from_hex;
using test_vectors::to_hex;

TEST(CryptoDigest, KnownAnswers) {
  const ByteView abc = as_bytes("abc");
  EXPECT_EQ(to_hex(sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha3_256(abc)),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(to_hex(sha3_512(abc)),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
  EXPECT_EQ(to_hex(blake2b_512(abc)),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_EQ(to_hex(shake128({}, 32)),
            "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  EXPECT_EQ(to_hex(shake256({}, 64)),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
            "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be");
}

TEST(CryptoDigest, StreamedSha256EqualsTheOneShotDigestWhateverTheCuts) {
  std::string data(200'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}, std::size_t{65536}, data.size()}) {
    Sha256Stream stream;
    for (std::size_t at = 0; at < data.size(); at += chunk)
      stream.update(as_bytes(std::string_view(data).substr(at, chunk)));
    EXPECT_EQ(stream.finish(), sha256(as_bytes(data))) << chunk;
  }
  Sha256Stream empty;
  EXPECT_EQ(to_hex(empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CryptoDigest, LongerShakeOutputExtendsTheShorterOne) {
  // ML-KEM's matrix sampling relies on this to ask for more output after the fact.
  const Bytes short_out = shake128(as_bytes("seed"), 168);
  const Bytes long_out = shake128(as_bytes("seed"), 1000);
  ASSERT_EQ(long_out.size(), 1000u);
  EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), long_out.begin()));
}

TEST(CryptoHkdf, Rfc5869Vectors) {
  const Bytes ikm(22, 0x0b);
  struct Case {
    const char* name;
    Bytes salt;
    Bytes info;
    const char* okm;
  };
  const Case cases[] = {
      {"salt and info", from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"empty salt and info", {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    auto okm = hkdf_sha256(c.salt, ikm, c.info, 42);
    ASSERT_TRUE(okm) << c.name << ": " << okm.error().text;
    EXPECT_EQ(to_hex(okm->view()), c.okm) << c.name;
  }
  EXPECT_FALSE(hkdf_sha256({}, ikm, {}, 0));
  EXPECT_FALSE(hkdf_sha256({}, ikm, {}, 255 * 32 + 1));
}

// RFC 7748 section 6.1.
TEST(CryptoX25519, Rfc7748Agreement) {
  const Bytes alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  auto alice_pair = x25519_from_private(alice);
  auto bob_pair = x25519_from_private(bob);
  ASSERT_TRUE(alice_pair && bob_pair);
  EXPECT_EQ(to_hex(alice_pair->public_key()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pair->public_key()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = x25519_derive(alice, bob_pair->public_key());
  auto ba = x25519_derive(bob, alice_pair->public_key());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(to_hex(ab->view()), shared);
  EXPECT_EQ(to_hex(ba->view()), shared);
  // A kept pair, and a copy of it, agree again and again with what the raw bytes give.
  const X25519KeyPair& kept = *alice_pair;
  const X25519KeyPair copy = kept;
  for (const X25519KeyPair* pair : {&kept, &copy, &kept}) {
    auto again = pair->derive(bob_pair->public_key());
    ASSERT_TRUE(again);
    EXPECT_EQ(to_hex(again->view()), shared);
  }
}

TEST(CryptoX25519, GeneratedPairsAgree) {
  auto a = x25519_generate();
  auto b = x25519_generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());
  auto ab = a->derive(b->public_key());
  auto ba = b->derive(a->public_key());
  ASSERT_TRUE(ab && ba);
  EXPECT_TRUE(constant_time_equal(ab->view(), ba->view()));
}

TEST(CryptoX25519, SmallOrderAndMalformedPeersAreRefused) {
  const Bytes priv = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes one(32, 0);
  one[0] = 1;
  const Bytes small_order[] = {Bytes(32, 0), one};
  for (const Bytes& peer : small_order) EXPECT_FALSE(x25519_derive(priv, peer)) << to_hex(peer);
  EXPECT_FALSE(x25519_derive(priv, Bytes(31, 9)));
  EXPECT_FALSE(x25519_derive(Bytes(33, 9), Bytes(32, 9)));
  EXPECT_FALSE(x25519_from_private(Bytes(16, 9)));
  auto pair = x25519_from_private(priv);
  ASSERT_TRUE(pair);
  for (const Bytes& peer : small_order) EXPECT_FALSE(pair->derive(peer)) << to_hex(peer);
  EXPECT_FALSE(pair->derive(Bytes(31, 9)));
  EXPECT_FALSE(X25519KeyPair().derive(Bytes(32, 9)));
}

// RFC 8032 section 7.1, test 2 (one-byte message).
TEST(CryptoEd25519, VerifiesOnlyTheSignedMessage) {
  const Bytes pub = from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const Bytes msg = from_hex("72");
  const Bytes sig = from_hex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(ed25519_verify(pub, msg, sig));

  const Bytes bad_sig = flip_bit(sig, 10, 0x40);
  const Bytes bad_pub = flip_bit(pub, 0);
  EXPECT_FALSE(ed25519_verify(pub, msg, bad_sig));
  EXPECT_FALSE(ed25519_verify(pub, from_hex("73"), sig));
  EXPECT_FALSE(ed25519_verify(pub, {}, sig));
  EXPECT_FALSE(ed25519_verify(bad_pub, msg, sig));
  EXPECT_FALSE(ed25519_verify(pub, msg, Bytes(sig.begin(), sig.end() - 1)));
  EXPECT_FALSE(ed25519_verify(Bytes(31, 0), msg, sig));
}

}  // namespace
}  // namespace base::crypto
