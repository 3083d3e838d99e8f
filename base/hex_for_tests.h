/*
 * Converts between hex text and bytes, and makes altered copies of byte strings.
 */
#pragma once
// Hexadecimal test vectors for the cryptography tests of both variants.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/cipher.h"

namespace base::crypto::test_vectors {

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Takes two digits per byte; an unpaired last digit is ignored, so "abc" gives the single byte
  // 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline Bytes flip_bit(Bytes bytes, std::size_t index, std::uint8_t mask = 0x01) {
  // `bytes` is a by-value copy, so the caller's data stays intact.
  bytes.at(index) ^= mask;
  return bytes;
}

inline std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace base::crypto::test_vectors
