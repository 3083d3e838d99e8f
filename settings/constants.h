#pragma once
// Fixed values of the advanced settings: limits, file names, the shape of the overlay and the
// texts the user sees.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace settings {

// ---- the document ------------------------------------------------------------------------------
inline constexpr std::uint16_t kMinMtu = 1280;
inline constexpr std::uint16_t kMaxMtu = 9000;
inline constexpr std::size_t kMaxDnsServers = 4;
inline constexpr std::size_t kMaxDnsServerBytes = 500;
inline constexpr std::size_t kMaxRules = 1000;
inline constexpr std::size_t kMaxTunnels = 20;
inline constexpr std::size_t kMaxLanUsernameBytes = 64;
inline constexpr std::size_t kMaxLanPasswordBytes = 128;
inline constexpr std::size_t kMinLanPasswordBytes = 8;
inline constexpr std::size_t kMaxDomainBytes = 253;
inline constexpr std::size_t kMaxDomainLabelBytes = 63;
inline constexpr std::size_t kMaxKeywordBytes = 253;
inline constexpr std::size_t kMaxDohUrlBytes = 500;
inline constexpr std::uint16_t kMinTunnelPort = 1024;
// The kernel's own mixed and controller ports, and the port older versions listened on.
inline constexpr std::array<std::uint16_t, 3> kReservedTunnelPorts = {18888, 18889, 17890};
inline constexpr std::uint16_t kPlainDnsPort = 53;
inline constexpr std::uint16_t kHttpsPort = 443;
inline constexpr std::string_view kDefaultDohPath = "/dns-query";

// ---- validation texts --------------------------------------------------------------------------
inline constexpr std::string_view kRouteModeInvalidText = "无效路由模式";
inline constexpr std::string_view kStackInvalidText = "无效的 TUN 协议栈";
inline constexpr std::string_view kMtuInvalidText = "MTU 应在 1280–9000 之间";
inline constexpr std::string_view kIpv6OrDnsModeInvalidText = "无效的 IPv6 或 DNS 模式";
inline constexpr std::string_view kTooManyDnsServersText = "最多配置 4 个 DNS 服务器";
inline constexpr std::string_view kDnsServerRequiredText = "请至少添加一个 DNS 服务器";
inline constexpr std::string_view kTooManyRulesText = "最多 1000 条路由规则、20 条隧道";
inline constexpr std::string_view kRuleActionInvalidText = "无效路由策略";
inline constexpr std::string_view kCidrFormatText = "IP 规则应使用 CIDR 格式";
inline constexpr std::string_view kIpAddressInvalidText = "无效 IP 地址";
inline constexpr std::string_view kCidrPrefixInvalidText = "无效 CIDR 前缀";
inline constexpr std::string_view kKeywordInvalidText = "域名关键词无效";
inline constexpr std::string_view kRuleDomainInvalidText = "规则域名无效，请勿填写 URL 或通配符";
inline constexpr std::string_view kRuleKindInvalidText = "无效规则类型";
inline constexpr std::string_view kLanCredentialsInvalidText = "局域网认证信息格式无效";
inline constexpr std::string_view kLanCredentialsRequiredText = "开启局域网代理请设置用户名和至少 8 位密码";
inline constexpr std::string_view kTunnelInvalidText =
    "隧道需使用不重复的 1024–65535 端口（18888、18889 和旧版 17890 保留）、有效目标及协议";
inline constexpr std::string_view kDnsServerFormText = "DNS 请填写 IP 地址或 HTTPS DoH 地址";
inline constexpr std::string_view kDnsServerUrlText = "DNS 仅支持 IP 或不带账号、查询参数的 HTTPS 地址";
inline constexpr std::string_view kDnsHostInvalidText = "DNS 主机名无效";
inline constexpr std::string_view kDohInvalidText = "DoH 地址无效";
inline constexpr std::string_view kDohNotHttpsText = "DoH 必须使用 HTTPS 地址";

// ---- the overlay -------------------------------------------------------------------------------
inline constexpr std::string_view kGroupName = "CORVANE";
inline constexpr std::string_view kMatchRule = "MATCH,CORVANE";
inline constexpr std::string_view kGlobalGroupName = "GLOBAL";
inline constexpr std::array<std::string_view, 2> kSkipAuthPrefixes = {"127.0.0.0/8", "::1/128"};
inline constexpr std::string_view kLanBindAddress = "0.0.0.0";
inline constexpr std::string_view kLocalBindAddress = "127.0.0.1";
inline constexpr std::string_view kDnsListen = "127.0.0.1:0";
inline constexpr std::string_view kDefaultEnhancedMode = "redir-host";
// Cloudflare first, Google second, as plain resolvers and as their DNS-over-HTTPS endpoints.
inline constexpr std::array<std::string_view, 2> kDefaultNameservers = {"1.1.1.1", "8.8.8.8"};
inline constexpr std::array<std::string_view, 2> kDefaultDohNameservers = {
    "https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"};
// Two resolvers reachable from mainland China, then the first public resolver.
inline constexpr std::array<std::string_view, 3> kBootstrapNameservers = {"223.5.5.5", "119.29.29.29",
                                                                          "1.1.1.1"};
inline constexpr std::string_view kProxyGroupsMissingText = "缺少代理组";
inline constexpr std::string_view kConfigNotObjectText = "内核配置格式无效";

// ---- the store ---------------------------------------------------------------------------------
inline constexpr std::string_view kAdvancedFileName = "advanced.json";
inline constexpr std::string_view kDefaultsMarkerExtension = "defaults-v2";
inline constexpr std::string_view kPolicyModeMarkerExtension = "policy-mode";
inline constexpr std::string_view kDefaultsMarkerText = "1";
inline constexpr std::size_t kMaxAdvancedFileBytes = 131072;
// A policy-mode marker is a route mode; anything longer is not one of ours.
inline constexpr std::size_t kMaxMarkerBytes = 1024;
// Values documents written before the defaults marker existed held as defaults.
inline constexpr std::uint16_t kLegacyDefaultMtu = 1500;
inline constexpr std::string_view kLegacyDefaultStack = "mixed";
inline constexpr std::string_view kLegacyRemovedKey = "closeOldConnections";

inline constexpr std::string_view kAdvancedTooLargeText = "高级配置过大";
inline constexpr std::string_view kAdvancedFormatInvalidText = "高级配置文件格式无效";

// ---- the commands ------------------------------------------------------------------------------
inline constexpr std::string_view kModeLockedText = "管理员已锁定连接模式";
inline constexpr std::string_view kPolicyNotLoadedText = "连接策略尚未加载，请稍后重试";
inline constexpr std::string_view kPolicyUnreadableText = "连接策略读取失败";
inline constexpr std::string_view kCheckDirName = "advanced-check";
// The line every kernel check of the settings is built around.
inline constexpr std::string_view kPlaceholderName = "validation";
inline constexpr std::string_view kPlaceholderProtocol = "socks";
inline constexpr std::string_view kPlaceholderServer = "127.0.0.1";
inline constexpr std::uint16_t kPlaceholderPort = 1080;

}  // namespace settings
