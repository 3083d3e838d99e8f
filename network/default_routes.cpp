#include "network/default_routes.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "network/constants.h"

namespace network {
namespace {

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    auto d = base::text::decode_one(line.substr(i));
    bool blank = d.scalar && base::text::is_white_space(*d.scalar);
    if (blank) {
      if (i > start) fields.push_back(line.substr(start, i - start));
      start = i + d.length;
    }
    i += d.length;
  }
  if (line.size() > start) fields.push_back(line.substr(start));
  return fields;
}

template <class T>
std::optional<T> plus_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!base::text::is_ascii_digits(s)) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Four decimal parts of at most three digits, each up to 255, without leading zeros.
bool is_dotted_ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || !base::text::is_ascii_digits(part)) return false;
    if (part.size() > 1 && part.front() == '0') return false;
    int v = 0;
    for (char c : part) v = v * 10 + (c - '0');
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

base::Result<RouteList> parse_default_routes(std::string_view output) {
  std::string text = base::text::lossy_utf8(output);
  RouteList routes;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto f = fields_of(line);
    if (f.size() >= 2 && f[0] == "0.0.0.0" && f[1] == "0.0.0.0") {
      if (f.size() < 5) continue;
      if (!is_dotted_ipv4(f[3])) return base::fail("IPv4 默认路由接口无效");
      auto metric = plus_decimal<std::uint64_t>(f[4]);
      if (!metric) return base::fail("IPv4 默认路由优先级无效");
      routes.push_back(fmt::format("IPv4:{}:{}:{}", f[3], f[2], *metric));
    } else if (f.size() >= 3 && f[2] == "::/0") {
      if (f.size() == 3) return base::fail("IPv6 默认路由格式无效");
      auto index = plus_decimal<std::uint32_t>(f[0]);
      if (!index) return base::fail("IPv6 默认路由接口无效");
      auto metric = plus_decimal<std::uint64_t>(f[1]);
      if (!metric) return base::fail("IPv6 默认路由优先级无效");
      routes.push_back(fmt::format("IPv6:{}:{}:{}", *index, f[3], *metric));
    }
  }
  std::sort(routes.begin(), routes.end());
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  return routes;
}

base::Result<RouteList> read_default_routes(platform::SystemPrograms& programs, std::chrono::milliseconds time_limit) {
  if (!programs.locate(kRouteProgram)) return base::fail("无法定位系统网络工具");
  platform::ProgramRun run;
  run.args = {"-rn"};
  run.time_limit = time_limit;
  run.output_cap_bytes = kRouteOutputCapBytes;
  // A flooding tool is cut off at the cap rather than read until the time limit.
  run.stop_at_output_cap = true;
  auto result = programs.run(kRouteProgram, run);
  if (!result) return base::fail("默认网络路由读取失败");
  // A flood is reported as such even when it also ran into the time limit.
  if (result->out_truncated || result->out.size() > kRouteOutputCapBytes)
    return base::fail("默认网络路由超过大小限制");
  if (result->timed_out) return base::fail(base::ErrorKind::kTimeout, "默认网络路由读取超时");
  if (!result->exit_code || *result->exit_code != 0) return base::fail("默认网络路由读取被拒绝");
  return parse_default_routes(result->out);
}

namespace {

class ToolRouteReader final : public DefaultRouteReader {
 public:
  explicit ToolRouteReader(platform::SystemPrograms& programs) : programs_(programs) {}
  base::Result<RouteList> read() override { return read_default_routes(programs_); }

 private:
  platform::SystemPrograms& programs_;
};

class InventoryRouteReader final : public DefaultRouteReader {
 public:
  explicit InventoryRouteReader(platform::NetworkInventory& inventory) : inventory_(inventory) {}
  base::Result<RouteList> read() override {
    auto routes = inventory_.routes();
    if (!routes) return base::fail("默认网络路由读取失败");
    auto adapters = inventory_.adapters();
    if (!adapters) return base::fail("默认网络路由读取失败");
    std::string table = platform::format_windows_route_table(*adapters, *routes);
    if (table.size() > kRouteOutputCapBytes) return base::fail("默认网络路由超过大小限制");
    return parse_default_routes(table);
  }

 private:
  platform::NetworkInventory& inventory_;
};

}  // namespace

std::unique_ptr<DefaultRouteReader> make_tool_route_reader(platform::SystemPrograms& programs) {
  return std::make_unique<ToolRouteReader>(programs);
}

std::unique_ptr<DefaultRouteReader> make_inventory_route_reader(platform::NetworkInventory& inventory) {
  return std::make_unique<InventoryRouteReader>(inventory);
}

}  // namespace network
