#include "tools/stale-service-sweep/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace sweep {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  // Fails only without a digest provider or memory; nothing sound can follow then.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 || length != out.size())
    std::abort();
  return out;
}

}  // namespace sweep
