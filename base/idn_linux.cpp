/*
 * Passes the host to libidn2 and copies the answer, so no caller has to free the library's memory.
 */
#include "base/idn.h"

#include <idn2.h>

namespace base::idn {

std::optional<std::string> to_ascii(std::string_view host) {
  char* mapped = nullptr;
  std::string input(host);
  if (idn2_to_ascii_8z(input.c_str(), &mapped, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) return std::nullopt;
  std::string out = mapped;
  idn2_free(mapped);
  return out;
}

}  // namespace base::idn
