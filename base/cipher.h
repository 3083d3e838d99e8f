#pragma once
// The cryptography that storage needs, behind a seam of its own so it builds where OpenSSL does
// not: the system's generator, wiping, secrets that wipe themselves and AES-256-GCM. OpenSSL 3 on
// Linux (cipher_linux.cpp), CNG (BCrypt) on Windows (cipher_windows.cpp). base/crypto.h includes
// this header, so its callers see one vocabulary.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace base::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kAes256KeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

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
inline Result<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  TRY_STATUS(random_bytes(std::span<std::uint8_t>(out)));
  return out;
}

// AES-256-GCM with a 12-byte nonce. Sealing returns the ciphertext followed by the 16-byte tag;
// opening takes that form back and fails when the tag does not verify.
Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

}  // namespace base::crypto
