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
// The stored record's members: the document and the two marks, written together.
inline constexpr std::string_view kRecordSettingsKey = "settings";
inline constexpr std::string_view kRecordDefaultsKey = "defaultsMarked";
inline constexpr std::string_view kRecordPolicyModeKey = "policyMode";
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

// ---- maintenance preferences and upstream proxies ---------------------------------------------
inline constexpr std::string_view kPreferencesFileName = "tools.json";
inline constexpr std::string_view kProviderProxyFileName = "provider-proxy.json";
inline constexpr std::string_view kLegacyProxyId = "local:legacy";
inline constexpr std::string_view kLocalProxyIdPrefix = "local:";
inline constexpr std::string_view kProviderProxyIdPrefix = "provider:";
inline constexpr std::string_view kLegacyProxyName = "自定义代理";
inline constexpr std::string_view kProviderProxyDefaultName = "机场提供的代理";
inline constexpr std::size_t kMaxCustomProxies = 100;
inline constexpr std::size_t kMaxProxyNameBytes = 120;
inline constexpr std::size_t kMaxProxyCredentialBytes = 256;

inline constexpr std::string_view kPreferencesUnreadableText = "无法读取本地设置";
inline constexpr std::string_view kPreferencesFormatText = "本地设置格式不正确";
inline constexpr std::string_view kPreferencesSerializeText = "设置格式不正确";
inline constexpr std::string_view kPreferencesSaveText = "无法保存本地设置";
inline constexpr std::string_view kProxyUrlInvalidText = "请输入有效的代理地址";
inline constexpr std::string_view kProxyUrlUnsupportedText = "仅支持 HTTP、HTTPS、SOCKS5 代理；账号密码请在认证字段填写";

// ---- maintenance commands ----------------------------------------------------------------------
inline constexpr std::string_view kUnsupportedToolSettingText = "不支持的工具设置";
inline constexpr std::string_view kProxyCredentialsTooLongText = "代理认证内容过长";
inline constexpr std::string_view kProxyEntryInvalidText = "请填写代理名称，并检查认证信息长度";
inline constexpr std::string_view kProxyMissingText = "代理不存在";
inline constexpr std::string_view kTooManyProxiesText = "最多添加 100 条代理";
inline constexpr std::string_view kProxyRemoveOwnOnlyText = "只能删除自己添加的代理";
inline constexpr std::string_view kProxyGoneText = "代理已不可用，请刷新配置";
inline constexpr std::string_view kProviderMissingText = "尚未获取机场代理配置";
inline constexpr std::string_view kProviderInvalidText = "机场代理配置无效";
inline constexpr std::string_view kProviderDisabledText = "机场代理已停用";

// ---- operator proxy synchronisation and the proxy test -----------------------------------------
inline constexpr std::string_view kProviderProxyPath = "/api/client/builtin-proxy";
inline constexpr auto kProviderSyncConnectTimeout = std::chrono::seconds(6);
inline constexpr auto kProviderSyncTimeout = std::chrono::seconds(20);
inline constexpr std::size_t kProviderSyncBodyCapBytes = 1'048'576;
inline constexpr std::string_view kSyncNeedsHttpsText = "代理配置需要安全连接";
inline constexpr std::string_view kSyncFetchFailedText = "代理配置获取失败";
inline constexpr std::string_view kSyncStatusText = "代理配置获取失败，请更新客户端后重试";
inline constexpr std::string_view kSyncInterruptedText = "代理配置响应中断";
inline constexpr std::string_view kSyncTooLargeText = "代理配置过大";
inline constexpr std::string_view kSyncPolicyInvalidText = "代理策略无效";
inline constexpr std::string_view kSyncSaveFailedText = "无法保存代理策略";
inline constexpr std::string_view kSyncNotCompletedText = "代理策略同步未完成";
// The public connectivity check the proxy test fetches through the proxy; it answers 204.
inline constexpr std::string_view kProxyProbeUrl = "https://cp.cloudflare.com/generate_204";
inline constexpr auto kProxyProbeConnectTimeout = std::chrono::seconds(3);
inline constexpr auto kProxyProbeTimeout = std::chrono::seconds(6);
inline constexpr std::size_t kProxyProbeCacheItems = 32;
inline constexpr std::size_t kProxyProbeBodyCapBytes = 65536;
inline constexpr std::string_view kProbeConfigInvalidText = "代理配置无效";
inline constexpr std::string_view kProbeAddressInvalidText = "代理地址无效";
inline constexpr std::string_view kProbeUnavailableText = "无法检测代理";
inline constexpr std::string_view kProbeFailedText = "不可用";
inline constexpr std::string_view kProbeNotCompletedText = "检测未完成";

// ---- maintenance actions -----------------------------------------------------------------------
// The web view's network caches, relative to the application's cache directory, in removal order.
inline constexpr std::array<std::string_view, 2> kWebCacheTargets = {"disposable", "WebKit/NetworkCache"};
inline constexpr std::string_view kSupportPlayerWindowPrefix = "support-player-";
inline constexpr std::string_view kCachePathUnsafeText = "缓存路径异常";
inline constexpr std::string_view kCacheRemoveFailedText = "部分网络缓存暂时无法清理，请稍后重试";
inline constexpr std::string_view kSupportCacheFailedText = "客服预览缓存暂时无法清理，请稍后重试";
inline constexpr std::string_view kCacheClearedText = "网络缓存已清理，登录、个人资料、线路和设置已保留";
inline constexpr std::string_view kCacheEmptyText = "暂无可清理的网络缓存，登录、个人资料、线路和设置已保留";
inline constexpr std::string_view kDnsFlushUnsupportedText = "当前平台暂不支持刷新 DNS 缓存";
inline constexpr std::string_view kMaintenanceActionUnknownText = "不支持的维护操作";

}  // namespace settings
