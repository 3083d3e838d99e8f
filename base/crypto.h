#pragma once
// Cryptographic primitives over OpenSSL 3. Everything else in the program reaches OpenSSL only
// through these functions and base/cipher.h (included here), so key handling (wiping,
// constant-time checks) is decided once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/cipher.h"
#include "base/result.h"

// OpenSSL's key type, named here so callers do not include OpenSSL.
struct evp_pkey_st;

namespace base::crypto {

inline constexpr std::size_t kX25519KeyBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

using Digest256 = std::array<std::uint8_t, 32>;
using Digest512 = std::array<std::uint8_t, 64>;

Digest256 sha256(ByteView data);

// SHA-256 over data that arrives in pieces (a file read in chunks).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(ByteView data);
  // The digest of everything fed so far; the stream is spent afterwards.
  Digest256 finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};
Digest256 sha3_256(ByteView data);
Digest512 sha3_512(ByteView data);
Digest512 blake2b_512(ByteView data);
// Extendable output: `out_len` bytes of SHAKE over `data`. A longer output has the shorter one as
// its prefix.
Bytes shake128(ByteView data, std::size_t out_len);
Bytes shake256(ByteView data, std::size_t out_len);
void shake128_into(ByteView data, std::span<std::uint8_t> out);
void shake256_into(ByteView data, std::span<std::uint8_t> out);

// HKDF-SHA256 (RFC 5869); an empty salt means a salt of zero bytes.
Result<SecretBytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t out_len);

// An X25519 private key held as the library's key object, with its public key. Making the object
// computes the public key (a full scalar multiplication), so a key pair is made once and used for
// every agreement rather than rebuilt from raw bytes each time. Copies share the one object.
class X25519KeyPair {
 public:
  X25519KeyPair() = default;
  const std::array<std::uint8_t, kX25519KeyBytes>& public_key() const { return public_key_; }
  // The shared secret with `peer_public`; fails when the result is all zero (a peer key of small
  // order), as RFC 7748 allows a caller to check, and on a pair that holds no key.
  Result<SecretBytes> derive(ByteView peer_public) const;

 private:
  friend Result<X25519KeyPair> x25519_from_private(ByteView private_key);
  std::shared_ptr<evp_pkey_st> key_;
  std::array<std::uint8_t, kX25519KeyBytes> public_key_{};
};
Result<X25519KeyPair> x25519_generate();
// The key pair whose private key is `private_key` (32 raw bytes, clamped by the function).
Result<X25519KeyPair> x25519_from_private(ByteView private_key);
// One agreement from raw bytes: x25519_from_private, then derive.
Result<SecretBytes> x25519_derive(ByteView private_key, ByteView peer_public);

// Ed25519 (RFC 8032, pure) verification; false for any malformed key or signature.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace base::crypto
