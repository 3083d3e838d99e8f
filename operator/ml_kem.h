#pragma once
// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation with implicit
// rejection, written over the SHA3 and SHAKE functions of base/crypto. The deterministic
// entry points take the randomness as arguments so they can be checked against vectors; the
// plain ones draw it from the system's generator.
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/crypto.h"
#include "base/result.h"

namespace op::ml_kem {

inline constexpr std::size_t kEncapsulationKeyBytes = 1184;
inline constexpr std::size_t kDecapsulationKeyBytes = 2400;
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kSeedBytes = 32;  // each of d, z and m

using EncapsulationKey = std::array<std::uint8_t, kEncapsulationKeyBytes>;
using Ciphertext = std::array<std::uint8_t, kCiphertextBytes>;

struct KeyPair {
  EncapsulationKey encapsulation_key{};
  base::crypto::SecretBytes decapsulation_key;  // kDecapsulationKeyBytes
};

struct Encapsulation {
  Ciphertext ciphertext{};
  base::crypto::SecretBytes shared_secret;  // kSharedSecretBytes
};

// ML-KEM.KeyGen_internal(d, z); both seeds are 32 bytes.
base::Result<KeyPair> generate_from_seeds(base::crypto::ByteView d, base::crypto::ByteView z);
base::Result<KeyPair> generate();

// ML-KEM.Encaps_internal(ek, m) after the encapsulation-key check (length, and every
// coefficient below q); `m` is 32 bytes.
base::Result<Encapsulation> encapsulate_with(base::crypto::ByteView encapsulation_key,
                                             base::crypto::ByteView m);
base::Result<Encapsulation> encapsulate(base::crypto::ByteView encapsulation_key);

// ML-KEM.Decaps after the input checks (lengths, and the hash of the embedded encapsulation
// key). A ciphertext that does not re-encrypt to itself gives the implicit-rejection key
// J(z || c), chosen without a branch on secret data; only malformed inputs fail.
base::Result<base::crypto::SecretBytes> decapsulate(base::crypto::ByteView decapsulation_key,
                                                    base::crypto::ByteView ciphertext);

}  // namespace op::ml_kem
