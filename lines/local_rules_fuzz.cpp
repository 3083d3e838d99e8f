// CIDR list texts (GEOIP country lists): every entry of an accepted list is one address and a
// prefix length in range, with nothing else that could reach the kernel's configuration.
#include <algorithm>
#include <charconv>

#include "base/testing/fuzz.h"
#include "lines/local_rules.h"
#include "platform/addresses.h"

namespace {

bool is_cidr(std::string_view entry) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view length = entry.substr(slash + 1);
  if (!length.empty() && length.front() == '+') length.remove_prefix(1);
  unsigned bits = 0;
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), bits);
  if (error != std::errc() || end != length.data() + length.size() || bits == 0) return false;
  const std::string_view address = entry.substr(0, slash);
  if (platform::parse_ipv4(address)) return bits <= 32;
  if (platform::parse_ipv6(address)) return bits <= 128;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = lines::parse_geoip_list(base::fuzz::text_of(data, size), 1'700'000'000);
  if (!list) {
    FUZZ_CHECK(list.error().text == "GEOIP 数据超过大小限制" || list.error().text == "GEOIP 数据格式无效，原规则保持不变");
    return 0;
  }
  FUZZ_CHECK(list->updated_at == 1'700'000'000);
  FUZZ_CHECK(!list->cidrs.empty());
  for (const auto& entry : list->cidrs) {
    FUZZ_CHECK(is_cidr(entry));
    FUZZ_CHECK(std::none_of(entry.begin(), entry.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; }));
  }
  FUZZ_CHECK(lines::validate_geoip_data(list->cidrs).has_value());
  return 0;
}
