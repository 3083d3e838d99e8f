#pragma once
// Cryptographic primitives over OpenSSL 3. Everything else in the program reaches OpenSSL only
// through these functions, so key handling (wiping, constant-time checks) is decided once here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

// OpenSSL's key type, named here so callers do not include OpenSSL.
struct evp_pkey_st;

namespace base::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kAes256KeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;
inline constexpr std::size_t kX25519KeyBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

using Digest256 = std::array<std::uint8_t, 32>;
using Digest512 = std::array<std::uint8_t, 64>;

// Overwrites memory in a way the compiler may not drop.
void secure_wipe(void* data, std::size_t size);
inline void secure_wipe(std::span<std::uint8_t> bytes) { secure_wipe(bytes.data(), bytes.size()); }

// True when both ranges have the same length and content; the time taken depends only on the
// length, never on where the first difference lies.
bool constant_time_equal(ByteView a, ByteView b);

// Secret material of a fixed size that is wiped when it goes away. Move-only, so a secret is
// never copied by accident; the size never changes, so no reallocation leaves a stray copy.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(ByteView from) : bytes_(from.begin(), from.end()) {}
  ~SecretBytes() { wipe(); }

  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<std::uint8_t> span() { return bytes_; }
  ByteView view() const { return bytes_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  // An explicit copy, for the rare place that must keep a secret in two owners.
  SecretBytes clone() const { return SecretBytes(view()); }

 private:
  void wipe() {
    if (!bytes_.empty()) secure_wipe(bytes_.data(), bytes_.size());
  }
  std::vector<std::uint8_t> bytes_;
};

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills `out` from the operating system's cryptographic generator.
Status random_bytes(std::span<std::uint8_t> out);
Result<Bytes> random_bytes(std::size_t count);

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

// AES-256-GCM with a 12-byte nonce. Sealing returns the ciphertext followed by the 16-byte tag;
// opening takes that form back and fails when the tag does not verify.
Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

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
