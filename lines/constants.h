#pragma once
// Fixed values of lines and subscriptions: limits, the shape of a line configuration, stored
// file names and the texts the user sees.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lines {

// ---- lines -----------------------------------------------------------------------------------
inline constexpr std::size_t kMaxLineNameBytes = 100;
inline constexpr std::size_t kMaxServerBytes = 253;
inline constexpr std::uint16_t kMixedPort = 18888;
inline constexpr std::string_view kBindAddress = "127.0.0.1";
inline constexpr std::string_view kLineGroupName = "CORVANE";
inline constexpr std::string_view kLineMatchRule = "MATCH,CORVANE";
inline constexpr std::string_view kLineLogLevel = "info";
inline constexpr std::string_view kEngineName = "pelk";
inline constexpr std::string_view kVexpathProtocol = "vexpath";
inline constexpr std::string_view kKvrNodeIdKey = "kvr_node_id";

inline constexpr std::string_view kLineFieldsInvalidText = "请填写线路名称、服务器地址及有效端口";
inline constexpr std::string_view kLineControlText = "线路名称或服务器地址含控制字符";
inline constexpr std::string_view kProtocolUnsupportedText = "不支持或尚未核验的协议";
inline constexpr std::string_view kSnellVersionNotIntegerText = "Snell version 必须为整数";
inline constexpr std::string_view kSnellVersionUnsupportedText = "pelk 尚不支持此 Snell 版本";
inline constexpr std::string_view kReservedParameterText = "扩展参数不能覆盖 {}";
inline constexpr std::string_view kProxyReferenceText = "独立线路暂不支持引用其他代理";
inline constexpr std::string_view kLocalReferenceText = "扩展参数不能引用本机文件或程序：{}";
inline constexpr std::string_view kAwgOptionMissingText = "AWG 需要 amnezia-wg-option 参数";
inline constexpr std::string_view kNaiveTlsInvalidText = "Naive TLS 参数无效";
inline constexpr std::string_view kKvrLineInvalidText = "KVR 线路名称、服务器地址或端口无效";
inline constexpr std::string_view kKvrParametersInvalidText = "KVR 线路仅允许有效的 kvr_node_id 参数";

// ---- subscriptions ---------------------------------------------------------------------------
inline constexpr std::string_view kSubscriptionsFolder = "subscriptions";
inline constexpr std::string_view kSubscriptionRefreshPath = "/api/client/subscription/refresh";
// Where an unreadable stored subscription is moved aside when the account's lines are cleared.
inline constexpr std::string_view kDamagedSuffix = ".damaged-";

inline constexpr std::string_view kSubscriptionIdInvalidText = "订阅 ID 无效";
inline constexpr std::string_view kSubscriptionsUnreadableText = "读取订阅失败";
inline constexpr std::string_view kSubscriptionCorruptText = "订阅数据损坏";
inline constexpr std::string_view kSubscriptionUrlInvalidText = "订阅地址无效";
inline constexpr std::string_view kSubscriptionUrlUnsafeText = "订阅地址须为 HTTPS，不支持网址中的账号密码";
inline constexpr std::string_view kValidationFailedText = "配置校验失败，请检查线路参数";
inline constexpr std::string_view kLineValidationFailedText = "线路“{}”校验失败，原订阅保持不变";
inline constexpr std::string_view kKeepSubscriptionText = "{}，原订阅保持不变";

}  // namespace lines
