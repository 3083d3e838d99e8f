#pragma once
// Strict binary-to-text codecs. Decoders accept only the canonical form: no white space, no
// characters outside the alphabet, no padding where it is not allowed and none missing where it
// is required, and unused trailing bits equal to zero, so every accepted text has exactly one
// decoding and every byte string exactly one encoding.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet ("+", "/") with "=" padding to a multiple of four characters.
std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);
Result<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_") without padding; "=", "+" and "/" are refused.
std::string base64url_encode(std::span<const std::uint8_t> data);
std::string base64url_encode(std::string_view data);
Result<Bytes> base64url_decode(std::string_view text);

// Lowercase hexadecimal, two digits per byte. The decoder accepts either case.
std::string hex_encode(std::span<const std::uint8_t> data);
std::string hex_encode(std::string_view data);
Result<Bytes> hex_decode(std::string_view text);

}  // namespace base
