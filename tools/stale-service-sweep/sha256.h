#pragma once
// SHA-256 of a byte string, for the tenant id and the filter keys.
#include <array>
#include <cstdint>
#include <string_view>

namespace sweep {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

}  // namespace sweep
