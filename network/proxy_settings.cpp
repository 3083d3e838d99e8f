/*
 * Moves the current user's proxy settings between the registry and a Snapshot, and parses proxy
 * server strings into comparable host and port pairs. An absent value is read as nullopt, not as
 * an error, and writing nullopt deletes the value, so absence survives a round trip. Writing ends
 * by notifying the system and reading everything back through the same reader, which decides
 * success.
 */
#include "network/proxy_settings.h"

#include <fmt/format.h>

#include "base/text.h"
#include "network/constants.h"

namespace network {
namespace {

using platform::Hive;
using platform::RegValue;
namespace reg = platform::reg;

constexpr const char* kOpenFailed = "无法访问当前用户的系统代理设置";
constexpr const char* kReadFailed = "无法读取系统代理设置";
constexpr const char* kWriteFailed = "无法写入系统代理设置";
constexpr const char* kNotReached = "系统代理未达到预期状态，已保留恢复记录";

std::string value_error(const char* prefix, std::string_view name) { return fmt::format("{} {}", prefix, name); }

base::Status open_internet_settings_key(platform::RegistryStore& registry) {
  if (!registry.open_key(Hive::kCurrentUser, platform::kInternetSettingsKey)) return base::fail(kOpenFailed);
  return {};
}

base::Result<std::optional<RegValue>> get(platform::RegistryStore& registry, std::string_view name) {
  auto v = registry.get_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name);
  if (!v) return base::fail(value_error(kReadFailed, name));
  return *v;
}

base::Result<std::optional<std::string>> read_registry_string(platform::RegistryStore& registry,
                                                              std::string_view name) {
  auto value = TRY(get(registry, name));
  if (!value) return std::optional<std::string>{};
  if (value->type != reg::kSz && value->type != reg::kExpandSz && value->type != reg::kMultiSz)
    return base::fail(value_error(kReadFailed, name));
  // Trailing NULs must go before the separators are replaced, or they would become newlines too: a
  // multi-string holding a, NUL, b, NUL, NUL ends as a, newline, b.
  std::string text = platform::utf8_from_utf16le(value->data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (value->type == reg::kMultiSz)
    for (char& c : text)
      if (c == '\0') c = '\n';
  return std::optional<std::string>(std::move(text));
}

base::Result<std::optional<std::uint32_t>> read_registry_dword(platform::RegistryStore& registry,
                                                               std::string_view name) {
  auto value = TRY(get(registry, name));
  if (!value) return std::optional<std::uint32_t>{};
  const auto& d = value->data;
  if (d.size() != 4) return base::fail(value_error(kReadFailed, name));
  // Little-endian, so the bytes 90 1F 00 00 give 0x1F90, which is 8080; the big-endian type below
  // stores them reversed.
  if (value->type == reg::kDword)
    return std::optional<std::uint32_t>(std::uint32_t{d[0]} | std::uint32_t{d[1]} << 8 |
                                        std::uint32_t{d[2]} << 16 | std::uint32_t{d[3]} << 24);
  if (value->type == reg::kDwordBigEndian)
    return std::optional<std::uint32_t>(std::uint32_t{d[3]} | std::uint32_t{d[2]} << 8 |
                                        std::uint32_t{d[1]} << 16 | std::uint32_t{d[0]} << 24);
  return base::fail(value_error(kReadFailed, name));
}

base::Status delete_value(platform::RegistryStore& registry, std::string_view name) {
  if (!registry.delete_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name))
    return base::fail(value_error(kWriteFailed, name));
  return {};
}

base::Status write_registry_string(platform::RegistryStore& registry, std::string_view name,
                                   const std::optional<std::string>& text) {
  // No text means the value must be absent, which differs from an empty string.
  if (!text) return delete_value(registry, name);
  if (!registry.set_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name, RegValue::sz(*text)))
    return base::fail(value_error(kWriteFailed, name));
  return {};
}

// Decimal digits with at most one leading '+', fitting in T.
template <class T>
std::optional<T> parse_plus_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!base::text::is_ascii_digits(s)) return std::nullopt;
  T value = 0;
  for (char c : s) {
    T digit = static_cast<T>(c - '0');
    // Tests before multiplying, so value never overflows; the cast gives the maximum only for an
    // unsigned T. With 16 bits, 65536 reaches value 6553 and digit 6, and 6553 exceeds (65535 - 6)
    // / 10 = 6552, so it is refused, while 65535 passes.
    if (value > (static_cast<T>(-1) - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

std::vector<ProxyEndpoint> endpoints_of(const Snapshot& s) {
  auto list = parse_proxy_server_list(s.server);
  return list ? std::move(*list) : std::vector<ProxyEndpoint>{};
}

}  // namespace

std::string client_proxy_server() {
  return fmt::format("http={0}:{1};https={0}:{1};socks={0}:{1}", kLocalProxyHost, kLocalProxyPort);
}

// Keeps the user's bypass list and clears the PAC address, so writing this target deletes any
// configured script.
Snapshot client_proxy_target(const Snapshot& current) {
  return Snapshot{1u, client_proxy_server(), current.bypass, std::nullopt};
}

std::optional<ProxyEndpoint> parse_proxy_server_entry(std::string_view entry) {
  std::string_view address = base::text::trim(entry);
  if (auto eq = address.find('='); eq != std::string_view::npos) {
    if (base::text::trim(address.substr(0, eq)).empty()) return std::nullopt;
    address = base::text::trim(address.substr(eq + 1));
  }
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  if (auto at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  if (address.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  auto port = parse_plus_decimal<std::uint16_t>(address.substr(colon + 1));
  if (host.empty() || !port || *port == 0) return std::nullopt;
  std::string lowered = base::text::ascii_lower(host);
  // Folds these loopback spellings into one, so that they compare equal to the client's own
  // endpoint.
  if (lowered == "::1" || lowered == "localhost") lowered = kLocalProxyHost;
  return ProxyEndpoint{std::move(lowered), *port};
}

// Returns nullopt only when the value is absent. Entries that do not parse are skipped, so
// "http=a:1;bad;" gives the single endpoint a:1, and a string with no usable entry gives an empty
// list.
std::optional<std::vector<ProxyEndpoint>> parse_proxy_server_list(const std::optional<std::string>& server) {
  if (!server) return std::nullopt;
  std::vector<ProxyEndpoint> out;
  std::string_view rest = *server;
  while (true) {
    auto semi = rest.find(';');
    if (auto e = parse_proxy_server_entry(rest.substr(0, semi))) out.push_back(std::move(*e));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

// Leaves out bypass, which write_registry_proxy_state does not write, so a different bypass list
// does not fail its read-back.
bool proxy_state_eq(const Snapshot& a, const Snapshot& b) {
  return a.enabled == b.enabled && a.server == b.server && a.pac == b.pac;
}

bool snapshot_eq(const Snapshot& a, const Snapshot& b) { return a == b; }

// Not symmetric: a must be switched on, while b's enabled flag is ignored. One common host and
// port is enough, whatever protocol label each had, and a missing or unparsable server matches
// nothing.
bool shares_proxy_endpoint(const Snapshot& a, const Snapshot& b) {
  if (!a.enabled || *a.enabled == 0) return false;
  auto mine = endpoints_of(a);
  auto theirs = endpoints_of(b);
  for (const auto& x : mine)
    for (const auto& y : theirs)
      if (x == y) return true;
  return false;
}

base::Result<Snapshot> read_registry_proxy_state(platform::RegistryStore& registry) {
  TRY_STATUS(open_internet_settings_key(registry));
  Snapshot s;
  s.enabled = TRY(read_registry_dword(registry, kValueProxyEnable));
  s.server = TRY(read_registry_string(registry, kValueProxyServer));
  s.bypass = TRY(read_registry_string(registry, kValueProxyOverride));
  s.pac = TRY(read_registry_string(registry, kValueAutoConfigUrl));
  return s;
}

// The enable flag is written last, so when the proxy is switched on its server and PAC values are
// already in place. The first failing step returns at once; values written before it stay written,
// and no notification is sent.
base::Status write_registry_proxy_state(platform::RegistryStore& registry, const Snapshot& target) {
  TRY_STATUS(open_internet_settings_key(registry));
  TRY_STATUS(write_registry_string(registry, kValueProxyServer, target.server));
  TRY_STATUS(write_registry_string(registry, kValueAutoConfigUrl, target.pac));
  if (target.enabled) {
    if (!registry.set_value(Hive::kCurrentUser, platform::kInternetSettingsKey, kValueProxyEnable,
                            RegValue::dword(*target.enabled)))
      return base::fail(value_error(kWriteFailed, kValueProxyEnable));
  } else {
    TRY_STATUS(delete_value(registry, kValueProxyEnable));
  }
  // The system's answers to these are not a reliable signal; the read-back below is the check.
  registry.notify_settings_changed(reg::kOptionSettingsChanged);
  registry.notify_settings_changed(reg::kOptionRefresh);
  // Another program's write in between also shows up here as a mismatch.
  auto now = TRY(read_registry_proxy_state(registry));
  if (!proxy_state_eq(now, target)) return base::fail(kNotReached);
  return {};
}

}  // namespace network
