#pragma once
// The native object of vexpath lines. A native line's configuration carries only a placeholder
// (`vexpath` = {node_id}); just before a configuration is tested and started, each placeholder is
// replaced by what the kernel's native transport needs: the account's native credentials, the
// snapshot that authorises the line (reduced to that line), and the physical interface through
// which the native path must leave the machine, never through a tunnel or a virtual adapter.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "lines/native_entries.h"
#include "operator/native_connection.h"
#include "platform/network_inventory.h"
#include "platform/paths.h"

namespace lines {

inline constexpr std::string_view kVexpathIdInvalidText = "Vexpath 线路编号无效";
inline constexpr std::string_view kNativeOriginInvalidText = "KVR 原生订阅入口无效";
inline constexpr std::string_view kNativeTokenInvalidText = "缺少有效的 KVR 原生订阅凭据，请刷新帐号线路";
inline constexpr std::string_view kNativeNodeIdInvalidText = "KVR 线路标识无效";
inline constexpr std::string_view kNativeDeviceNameInvalidText = "KVR 设备名称无效";
inline constexpr std::string_view kAdapterQueryLimitText = "物理网卡查询超时或超过限制";
inline constexpr std::string_view kAdapterQueryFailedText = "读取物理网卡失败：{}";
inline constexpr std::string_view kRouteQueryFailedText = "读取默认路由失败：{}";
inline constexpr std::string_view kNoPhysicalEgressText = "未找到可用的物理网络出口，请连接 Wi-Fi 或以太网后重试";
inline constexpr std::string_view kNativeSnapshotMissingText = "Vexpath 缺少原生订阅元数据，请同步线路";
inline constexpr std::string_view kNativeSnapshotInvalidText = "Vexpath 元数据无效";
inline constexpr std::string_view kNativeLineNotInSnapshotText = "Vexpath 线路未包含在当前授权快照";
inline constexpr std::string_view kStateDirUnavailableText = "无法定位私有状态目录";

inline constexpr std::chrono::seconds kEgressDeadline{8};

// ---- the egress interface ----------------------------------------------------------------------

struct EgressCandidate {
  std::string name;
  std::uint32_t metric = 0;
  int family = 0;  // AF_INET or AF_INET6
  std::string address;
  bool operator==(const EgressCandidate&) const = default;
};

struct Egress {
  std::string name;
  std::string address;
  bool operator==(const Egress&) const = default;
};

// Every address of an up hardware adapter that has a default route of its family on that
// adapter, in the adapters' order; the metric is the adapter's plus the smallest route metric.
std::vector<EgressCandidate> egress_candidates(const std::vector<platform::Adapter>& adapters,
                                               const std::vector<platform::Route>& routes);
// Names of loopback, tunnel, VPN, container and proxy-client interfaces (ASCII case ignored).
bool is_refused_egress_name(std::string_view name);
// Not unspecified, loopback, multicast, link-local, broadcast or IPv4-mapped.
bool is_usable_egress_address(int family, std::string_view address);
// IPv4 before IPv6, then ascending metric (stable), and the first candidate with a usable name and
// address.
base::Result<Egress> choose_egress(std::vector<EgressCandidate> candidates);
// Reads the inventory and chooses, within kEgressDeadline of the monotonic clock.
base::Result<Egress> find_native_egress(platform::NetworkInventory& inventory, const base::Clock& clock);

// ---- the native object -------------------------------------------------------------------------

// What a native object needs of the account, which is made above this folder.
class VexpathNeighbours {
 public:
  virtual ~VexpathNeighbours() = default;
  // The native line's connection parameters (`resolve_native_connection`).
  virtual base::Result<op::NativeConnection> resolve(std::string_view node_id, bool may_refresh) = 0;
};

// Where a native object comes from: the account, the kernel installation and the data directory
// under `paths`, and the machine's network (asked within kEgressDeadline of `clock`).
struct VexpathEnv {
  VexpathNeighbours& account;
  const platform::Paths& paths;
  platform::NetworkInventory& inventory;
  const base::Clock& clock = base::system_clock();
};

// Replaces the placeholder of one vexpath proxy with its native object.
base::Status prepare_vexpath_proxy(base::json::Json& proxy, bool strict, const VexpathEnv& env);

// Fills every vexpath proxy of a configuration in place. Strict (latency tests): the first failing
// line fails the whole. Not strict (connecting): a failing line other than the chosen one is
// dropped from the proxies and the groups; the snapshot may be fetched again for a missing line.
base::Status build_vexpath_native_config(base::json::Json& config, bool strict, const VexpathEnv& env);

// The native entries of a connection (strict false).
class VexpathLineEntries final : public NativeLineEntries {
 public:
  // `env` must outlive the entries.
  explicit VexpathLineEntries(const VexpathEnv& env) : env_(env) {}
  // The kernel is checked through `kernel_ready` instead of the installation's own check.
  base::Status fill(base::json::Json& config, const KernelReady& kernel_ready) override;

 private:
  const VexpathEnv& env_;
};

// The same on compact JSON text, for latency tests (strict true).
base::Result<std::string> fill_vexpath_entries(std::string config, bool strict, const VexpathEnv& env);

}  // namespace lines
