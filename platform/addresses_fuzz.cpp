// Address texts: an accepted text is one address and nothing more, and its system form reads
// back as the same bytes.
#include <algorithm>

#include "base/testing/fuzz.h"
#include "platform/addresses.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = base::fuzz::text_of(data, size);
  const bool address_bytes_only = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
  });
  if (auto v4 = platform::parse_ipv4(text)) {
    FUZZ_CHECK(address_bytes_only);
    const std::string written = platform::format_ipv4(*v4);
    FUZZ_CHECK(platform::parse_ipv4(written) == v4);
    FUZZ_CHECK(!platform::parse_ipv6(text));
  }
  if (auto v6 = platform::parse_ipv6(text)) {
    FUZZ_CHECK(address_bytes_only);
    const std::string written = platform::format_ipv6(*v6);
    FUZZ_CHECK(platform::parse_ipv6(written) == v6);
    FUZZ_CHECK(platform::format_ipv6(*platform::parse_ipv6(written)) == written);
  }
  return 0;
}
