#pragma once
// Whether IPv6 can work: the machine's IPv6 stack, the local network's direct IPv6 reach, the
// current line's IPv6 through the running kernel and the running configuration's IPv6 switch.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/controller.h"
#include "platform/sockets.h"
#include "network/constants.h"

namespace network {

inline constexpr std::string_view kIpv6LocalSupported = "本地网络支持 IPv6";
inline constexpr std::string_view kIpv6LocalMissing = "暂未检测到可用 IPv6";
inline constexpr std::string_view kIpv6LocalUnknownUnderTun = "TUN 已开启或状态待确认，无法独立判断本地直连 IPv6";
inline constexpr std::string_view kIpv6LineBeforeConnect = "连接线路后检测";
inline constexpr std::string_view kIpv6LineSupported = "当前线路支持 IPv6";
inline constexpr std::string_view kIpv6LineUnknown = "暂无法确认，请稍后重试";
inline constexpr std::string_view kIpv6AppliedBeforeConnect = "连接后确认";
inline constexpr std::string_view kIpv6AppliedUnknown = "当前连接未提供 IPv6 状态";
inline constexpr std::string_view kIpv6AppliedOn = "当前连接已启用 IPv6";
inline constexpr std::string_view kIpv6AppliedOff = "当前连接未启用 IPv6";

struct Ipv6Report {
  std::string local;
  std::string line;
  std::string applied;
  bool operator==(const Ipv6Report&) const = default;
};

nlohmann::json ipv6_report_json(const Ipv6Report& report);

// What the check reads of the running kernel, each read once through its owner's lock.
struct Ipv6CheckEnv {
  std::vector<std::string> echo_urls;
  // True when a kernel hosted by the background service runs with TUN on.
  std::function<bool()> hosted_tun;
  // The running kernel's controller; none when no kernel runs or it cannot be reached.
  std::function<std::optional<engine::ControllerEndpoint>()> controller;
  // How long each echo service may take to connect and to answer, and the controller's delay test.
  std::chrono::milliseconds probe_connect_limit = kIpv6ProbeConnectTimeout;
  std::chrono::milliseconds probe_request_limit = kIpv6ProbeRequestTimeout;
  std::chrono::milliseconds delay_request_limit = kIpv6DelayRequestTimeout;
};

// True when a UDP socket can be bound to [::]:0 (closed at once).
bool ipv6_stack_available(platform::Sockets& sockets = platform::system_sockets());

// True when one of `echo_urls`, asked in order over IPv6 only and without any proxy, answers an
// IPv6 address; each within `connect_limit` to connect and `request_limit` in all.
bool probe_ipv6(const std::vector<std::string>& echo_urls,
                std::chrono::milliseconds connect_limit = kIpv6ProbeConnectTimeout,
                std::chrono::milliseconds request_limit = kIpv6ProbeRequestTimeout);

// The three-line report. Blocking: the direct probe runs on a thread of its own beside the
// controller requests; no probe failure is an error.
Ipv6Report ipv6_check_body(const Ipv6CheckEnv& env);

}  // namespace network
