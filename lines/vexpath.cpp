#include "lines/vexpath.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "lines/automatic.h"
#include "engine/kernel_files.h"
#include "lines/constants.h"
#include "platform/addresses.h"
#include "settings/advanced_settings.h"

namespace lines {

namespace {

using base::json::Json;

constexpr std::size_t kMaxOriginBytes = 4096;
constexpr std::size_t kTokenLength = 32;
constexpr std::size_t kMaxDeviceNameChars = 100;
constexpr std::size_t kMaxInterfaceNameBytes = 255;

constexpr std::array<std::string_view, 19> kRefusedPrefixes = {
    "loopback", "utun", "tun",  "tap",   "wg",     "tailscale", "ppp",    "ipsec", "docker", "veth",
    "virbr",    "br-",  "zt",   "clash", "mihomo", "sing-box",  "wintun", "warp",  "vpn"};

bool bare_https_origin(std::string_view text) {
  if (text.size() > kMaxOriginBytes) return false;
  auto url = base::Url::parse(text);
  // The parser writes "https://host" with the path "/", so the check is on the parsed form.
  return url && url->is_https() && url->has_host() && !url->has_credentials() && url->path() == "/" &&
         !url->has_query() && !url->has_fragment();
}

bool valid_token(std::string_view token) {
  return token.size() == kTokenLength && std::all_of(token.begin(), token.end(), base::text::is_ascii_alphanumeric);
}

bool valid_device_name(std::string_view name) {
  auto chars = base::text::char_count(name);
  return !name.empty() && chars && *chars <= kMaxDeviceNameChars && !base::text::has_control(name);
}

// The snapshot with its `nodes` reduced to this line's node.
base::Result<Json> reduced_snapshot(const std::optional<nlohmann::json>& bootstrap, std::string_view node_id) {
  if (!bootstrap) return base::fail(std::string(kNativeSnapshotMissingText));
  if (!bootstrap->is_object() || !bootstrap->contains("nodes") || !(*bootstrap)["nodes"].is_array())
    return base::fail(std::string(kNativeSnapshotInvalidText));
  Json out = *bootstrap;
  Json kept = Json::array();
  for (const auto& n : (*bootstrap)["nodes"]) {
    if (!n.is_object()) continue;
    auto id = n.find("node_id");
    if (id != n.end() && id->is_string() && base::text::equals_ignore_ascii_case(id->get_ref<const std::string&>(), node_id))
      kept.push_back(n);
  }
  if (kept.size() != 1) return base::fail(std::string(kNativeLineNotInSnapshotText));
  out["nodes"] = std::move(kept);
  return out;
}

}  // namespace

// ---- the egress interface ----------------------------------------------------------------------

std::vector<EgressCandidate> egress_candidates(const std::vector<platform::Adapter>& adapters,
                                               const std::vector<platform::Route>& routes) {
  std::vector<EgressCandidate> out;
  for (const auto& adapter : adapters) {
    if (!adapter.up || !adapter.hardware) continue;
    for (const auto& address : adapter.unicast) {
      if (address.family != platform::kIPv4Family && address.family != platform::kIPv6Family) continue;
      std::optional<std::uint32_t> best;
      for (const auto& r : routes) {
        if (r.family != address.family || r.prefix_length != 0 || r.if_index != adapter.index) continue;
        best = best ? std::min(*best, r.metric) : r.metric;
      }
      if (!best) continue;
      const std::uint64_t own = address.family == platform::kIPv4Family ? adapter.ipv4_metric : adapter.ipv6_metric;
      const std::uint64_t metric = std::min<std::uint64_t>(own + *best, std::numeric_limits<std::uint32_t>::max());
      out.push_back(EgressCandidate{adapter.alias, static_cast<std::uint32_t>(metric), address.family, address.address});
    }
  }
  return out;
}

bool is_refused_egress_name(std::string_view name) {
  const std::string lower = base::text::ascii_lower(name);
  if (lower == "lo" || lower == "lo0") return true;
  return std::any_of(kRefusedPrefixes.begin(), kRefusedPrefixes.end(),
                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

bool is_usable_egress_address(int family, std::string_view address) {
  const std::string text(address);
  if (family == platform::kIPv4Family) {
    auto a = platform::parse_ipv4(text);
    if (!a) return false;
    const std::uint32_t v = (std::uint32_t{(*a)[0]} << 24) | (std::uint32_t{(*a)[1]} << 16) |
                            (std::uint32_t{(*a)[2]} << 8) | std::uint32_t{(*a)[3]};
    return v != 0 && (v >> 24) != 127 && (v >> 28) != 0xE && (v >> 16) != 0xA9FE && v != 0xFFFFFFFFu;
  }
  if (family == platform::kIPv6Family) {
    auto a = platform::parse_ipv6(text);
    if (!a) return false;
    const unsigned char* b = a->data();
    static const unsigned char kZero[16] = {};
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kZero, 16) == 0 || std::memcmp(b, kLoopback, 16) == 0) return false;
    if (b[0] == 0xFF) return false;                          // multicast
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local
    if (std::memcmp(b, kMappedPrefix, 12) == 0) return false;
    return true;
  }
  return false;
}

base::Result<Egress> choose_egress(std::vector<EgressCandidate> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const EgressCandidate& a, const EgressCandidate& b) {
    const bool a4 = a.family == platform::kIPv4Family, b4 = b.family == platform::kIPv4Family;
    if (a4 != b4) return a4;
    return a.metric < b.metric;
  });
  for (const auto& c : candidates) {
    if (c.name.empty() || c.name.size() > kMaxInterfaceNameBytes || base::text::has_control(c.name)) continue;
    if (is_refused_egress_name(c.name) || !is_usable_egress_address(c.family, c.address)) continue;
    return Egress{c.name, c.address};
  }
  return base::fail(std::string(kNoPhysicalEgressText));
}

base::Result<Egress> find_native_egress(platform::NetworkInventory& inventory, const base::Clock& clock) {
  const auto deadline = clock.monotonic_now() + kEgressDeadline;
  auto over = [&] { return clock.monotonic_now() > deadline; };
  if (over()) return base::fail(base::ErrorKind::kTimeout, std::string(kAdapterQueryLimitText));
  auto adapters = inventory.adapters();
  if (over()) return base::fail(base::ErrorKind::kTimeout, std::string(kAdapterQueryLimitText));
  if (!adapters) return base::fail(fmt::format(fmt::runtime(kAdapterQueryFailedText), adapters.error().code));
  auto routes = inventory.routes();
  if (!routes) return base::fail(fmt::format(fmt::runtime(kRouteQueryFailedText), routes.error().code));
  if (over()) return base::fail(base::ErrorKind::kTimeout, std::string(kAdapterQueryLimitText));
  auto candidates = egress_candidates(*adapters, *routes);
  if (candidates.empty()) return base::fail(std::string(kNoPhysicalEgressText));
  return choose_egress(std::move(candidates));
}

// ---- the native object -------------------------------------------------------------------------

namespace {

// One walk asks the machine once: every native line of a configuration runs on the same kernel
// installation and leaves by the same interface, and hashing the kernel executable and reading
// the routing table for each line cost a connect several milliseconds per line. A failure is
// answered to each line that asks, as asking again within the walk would.
class Walk {
 public:
  // `kernel_ready`, when given, stands in for the installation's own check.
  explicit Walk(const VexpathEnv& env, const KernelReady* kernel_ready = nullptr)
      : env_(env), kernel_ready_(kernel_ready) {}
  base::Result<op::NativeConnection> resolve(std::string_view node_id, bool may_refresh) {
    return env_.account.resolve(node_id, may_refresh);
  }
  // A native line needs both the kernel and the egress, asked in that order: the egress is looked
  // up on a thread of its own while the kernel executable is hashed, the two longest steps of
  // preparing a native line.
  base::Status kernel_ready() {
    if (kernel_) return *kernel_;
    std::future<base::Result<Egress>> lookup;
    if (!egress_) {
      try {
        lookup = std::async(std::launch::async, [this] { return find_egress(); });
      } catch (const std::system_error&) {
        // No thread to spare: the egress is looked up when it is asked for.
      }
    }
    kernel_ = kernel_ready_ ? (*kernel_ready_)() : installed_kernel();
    if (lookup.valid()) egress_ = lookup.get();
    return *kernel_;
  }
  base::Result<Egress> egress() {
    if (!egress_) egress_ = find_egress();
    return *egress_;
  }
  base::Result<std::filesystem::path> data_dir() { return env_.paths.data_dir(); }

 private:
  base::Status installed_kernel() {
    TRY_STATUS(engine::prepare_kernel_launch(env_.paths));
    return {};
  }
  base::Result<Egress> find_egress() { return find_native_egress(env_.inventory, env_.clock); }

  const VexpathEnv& env_;
  const KernelReady* kernel_ready_;
  std::optional<base::Status> kernel_;
  std::optional<base::Result<Egress>> egress_;
};

base::Status prepare_proxy(Json& proxy, bool strict, Walk& walk) {
  auto placeholder = proxy.find("vexpath");
  if (placeholder == proxy.end() || !placeholder->is_object() || !placeholder->contains("node_id") ||
      !(*placeholder)["node_id"].is_string())
    return base::fail(std::string(kVexpathIdInvalidText));
  const std::string node_id = (*placeholder)["node_id"].get<std::string>();

  const op::NativeConnection c = TRY(walk.resolve(node_id, !strict));
  TRY_STATUS(settings::validate_doh_url(c.doh_url));
  if (!bare_https_origin(c.api_origin) || (!c.registration_origin.empty() && !bare_https_origin(c.registration_origin)))
    return base::fail(std::string(kNativeOriginInvalidText));
  if (!valid_token(c.subscription_token)) return base::fail(std::string(kNativeTokenInvalidText));
  if (!op::is_uuid_text(c.node_id)) return base::fail(std::string(kNativeNodeIdInvalidText));
  if (!valid_device_name(c.device_name)) return base::fail(std::string(kNativeDeviceNameInvalidText));
  TRY_STATUS(walk.kernel_ready());
  const Egress egress = TRY(walk.egress());
  Json bootstrap = TRY(reduced_snapshot(c.bootstrap, node_id));
  auto data_dir = walk.data_dir();
  if (!data_dir) return base::fail(std::string(kStateDirUnavailableText));
  Json native = Json::object();
  native["schema_version"] = 1;
  native["api_origin"] = c.api_origin;
  native["registration_origin"] = c.registration_origin;
  native["control_proxy_url"] = c.control_proxy_url;
  native["subscription_token"] = c.subscription_token;
  native["node_id"] = c.node_id;
  native["device_name"] = c.device_name;
  native["bootstrap"] = std::move(bootstrap);
  native["state_dir"] = (*data_dir / "kvr").string();
  native["native_interface"] = egress.name;
  native["native_address"] = egress.address;
  native["doh_url"] = c.doh_url;
  native["doh_bootstrap_ips"] = c.doh_bootstrap_ips;
  native["require_native_path"] = true;
  native["connect_timeout_seconds"] = 15;
  native["probe_timeout_seconds"] = 5;
  native["max_connections"] = 256;
  native["max_udp_flows"] = 64;
  native["memory_limit_mib"] = 128;
  proxy["vexpath"] = std::move(native);
  return {};
}

base::Status fill_with(Json& config, bool strict, Walk& walk) {
  return fill_native_proxies(
      config, [&](Json& proxy) { return prepare_proxy(proxy, strict, walk); }, strict);
}

}  // namespace

base::Status prepare_vexpath_proxy(Json& proxy, bool strict, const VexpathEnv& env) {
  Walk walk(env);
  return prepare_proxy(proxy, strict, walk);
}

base::Status build_vexpath_native_config(Json& config, bool strict, const VexpathEnv& env) {
  Walk walk(env);
  return fill_with(config, strict, walk);
}

base::Status VexpathLineEntries::fill(base::json::Json& config, const KernelReady& kernel_ready) {
  Walk walk(env_, &kernel_ready);
  return fill_with(config, false, walk);
}

base::Result<std::string> fill_vexpath_entries(std::string config, bool strict, const VexpathEnv& env) {
  auto parsed = base::json::parse(config);
  if (!parsed) return base::fail(std::string(kLineConfigInvalidText));
  TRY_STATUS(build_vexpath_native_config(*parsed, strict, env));
  return parsed->dump();
}

}  // namespace lines
