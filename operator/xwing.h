#pragma once
// X-Wing: ML-KEM-768 and X25519 joined by SHA3-256. The public key is the ML-KEM encapsulation
// key followed by the X25519 public key; a ciphertext is the ML-KEM ciphertext followed by the
// sender's ephemeral X25519 public key; the shared secret is
//   SHA3-256(ss_M || ss_X || ct_X || pk_X || "\.//^\")
// in exactly that order.
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/crypto.h"
#include "base/result.h"
#include "operator/ml_kem.h"

namespace op::xwing {

inline constexpr std::size_t kPublicKeyBytes =
    ml_kem::kEncapsulationKeyBytes + base::crypto::kX25519KeyBytes;  // 1216
inline constexpr std::size_t kCiphertextBytes =
    ml_kem::kCiphertextBytes + base::crypto::kX25519KeyBytes;  // 1120
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kEncapsulationSeedBytes = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using Ciphertext = std::array<std::uint8_t, kCiphertextBytes>;

struct KeyPair {
  PublicKey public_key{};
  base::crypto::SecretBytes ml_kem_decapsulation_key;  // 2400 bytes
  base::crypto::X25519KeyPair x25519;
};

struct Encapsulation {
  Ciphertext ciphertext{};
  base::crypto::SecretBytes shared_secret;
};

// The key pair of a 32-byte seed: SHAKE256(seed, 96) gives the ML-KEM seeds d and z and then
// the X25519 private key.
base::Result<KeyPair> generate_from_seed(base::crypto::ByteView seed);
base::Result<KeyPair> generate();

// `eseed` (64 bytes): the ML-KEM message, then the ephemeral X25519 private key.
base::Result<Encapsulation> encapsulate_with(base::crypto::ByteView public_key,
                                             base::crypto::ByteView eseed);
base::Result<Encapsulation> encapsulate(base::crypto::ByteView public_key);

// Fails on a malformed ciphertext or a failed X25519 agreement; a ciphertext whose ML-KEM part
// was altered still decapsulates, to an unrelated secret (implicit rejection).
base::Result<base::crypto::SecretBytes> decapsulate(const KeyPair& key_pair,
                                                    base::crypto::ByteView ciphertext);

}  // namespace op::xwing
