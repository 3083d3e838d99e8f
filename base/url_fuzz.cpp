// The URL reader: the serialised form of an accepted URL reads back as itself, and a host is
// never handed on with bytes a host cannot hold.
#include <algorithm>

#include "base/testing/fuzz.h"
#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = base::Url::parse(base::fuzz::text_of(data, size));
  if (!url) {
    FUZZ_CHECK(!url.error().text.empty());
    return 0;
  }
  const std::string href = url->href();
  auto again = base::Url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  FUZZ_CHECK(again->host() == url->host());
  FUZZ_CHECK(again->port() == url->port());
  if (url->host()) {
    const std::string& host = *url->host();
    FUZZ_CHECK(std::none_of(host.begin(), host.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == '/' || c == '?' || c == '#' || c == '@';
    }));
  }
  return 0;
}
