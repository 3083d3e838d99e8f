/*
 * Gathers the limits, names and texts that the rule code shares, so that a check and its message
 * draw on the same values. The string views refer to literals, which live as long as the program,
 * so they can be kept without copying. Texts containing `{}` are templates, and the number of
 * placeholders must match what the code using them fills in. Some limits are repeated as digits
 * inside a text or as part of another name; these must be changed together.
 */
#pragma once
// Fixed values of the rule sources: limits, stored file names, the names the kernel
// configuration uses for the rule sets, and the texts the user sees.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lines {

using namespace std::chrono_literals;

// ---- rule source ------------------------------------------------------------------------------
inline constexpr std::string_view kRuleSourceFileName = "rule-source.json";
// Both words are stored in the preference file and compared exactly with the policy's source.
// Renaming one would make choices already stored under it lapse.
inline constexpr std::string_view kClientSource = "client";
inline constexpr std::string_view kAirportSource = "airport";

// Returned by rule_source_path when there is no data directory; the next text is for a directory
// that cannot be created.
inline constexpr std::string_view kRuleSettingsPathText = "规则设置路径不可用";
inline constexpr std::string_view kRuleSettingsDirText = "规则设置目录不可用";
// select_rule_source tests the lock first, so this text wins over the one for an invalid source.
inline constexpr std::string_view kRuleSourceLockedText = "管理员已锁定规则来源";
inline constexpr std::string_view kRuleSourceInvalidText = "规则来源无效";
inline constexpr std::string_view kRuleSettingsEncodeText = "规则设置编码失败";
inline constexpr std::string_view kRuleSettingsSaveText = "规则设置保存失败";
inline constexpr std::string_view kAirportRulesPassedText = "机场分流规则已通过校验";
// Serves twice: as the state's message when no subscription is found, and as the error when
// "airport" is then selected.
inline constexpr std::string_view kNoAirportRulesText = "当前线路没有可用的机场规则，请先更新机场订阅";

// ---- plain files (rule-source.json, the GEOIP cache) ----------------------------------------------
// The kernel configuration limit, which these files share with it.
inline constexpr std::size_t kPlainFileMaxBytes = 1'048'576;
inline constexpr std::string_view kPlainFileRequiredText = "请填写内核配置";
// Spells out the limit above, 1,048,576 bytes, as 1MB.
inline constexpr std::string_view kPlainFileTooLargeText = "配置不能超过 1MB";

// ---- built-in split lists ---------------------------------------------------------------------
inline constexpr std::size_t kMinBuiltinListEntries = 1000;
inline constexpr std::string_view kProxyDomainsProvider = "corvane-proxy-domains";
inline constexpr std::string_view kLocalDomainsProvider = "corvane-local-domains";
inline constexpr std::string_view kLocalIpsProvider = "corvane-local-ips";
// This is "rule-set:" followed by the value of kLocalDomainsProvider, written out by hand.
// Renaming the provider means changing this key too, or it would refer to a rule set that no
// longer exists.
inline constexpr std::string_view kLocalDomainsPolicyKey = "rule-set:corvane-local-domains";

// Local network name spaces, the country's top-level domain and the most used domestic services;
// they go direct even if the embedded list is edited carelessly.
inline constexpr std::array<std::string_view, 35> kFixedDirectDomains = {
    "+.local",        "+.lan",          "+.localhost",   "+.localdomain",  "+.home.arpa",
    "+.internal",     "+.intranet",     "+.corp",        "+.home",         "+.in-addr.arpa",
    "+.ip6.arpa",     "+.private",      "+.cn",          "+.baidu.com",    "+.qq.com",
    "+.weixin.qq.com", "+.taobao.com",  "+.tmall.com",   "+.alipay.com",   "+.alibabacloud.com",
    "+.aliyuncs.com", "+.jd.com",       "+.163.com",     "+.bilibili.com", "+.zhihu.com",
    "+.weibo.com",    "+.douyin.com",   "+.toutiao.com", "+.myqcloud.com", "+.tencent-cloud.net",
    "+.meituan.com",  "+.12306.cn",     "+.sogou.com",   "+.huawei.com",   "+.xiaomi.com"};

// Private and special networks, after the embedded local IP ranges.
inline constexpr std::array<std::string_view, 9> kPrivateRanges = {
    "127.0.0.0/8",    "10.0.0.0/8",    "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
    "100.64.0.0/10",  "::1/128",       "fc00::/7",      "fe80::/10"};

inline constexpr std::string_view kBuiltinListsIncompleteText = "内置分流数据不完整";
inline constexpr std::string_view kLocalSplitInvalidText = "本地分流配置无效";
inline constexpr std::string_view kRulesMissingText = "缺少路由规则";
inline constexpr std::string_view kLocalSplitNoMatchText = "本地分流缺少兜底规则";
inline constexpr std::string_view kLocalSplitWriteText = "本地分流配置生成失败";
inline constexpr std::string_view kLocalSplitTooLargeText = "本地分流配置超过大小限制";
// 1,048,576 is 1024 * 1024, the same value as kPlainFileMaxBytes but a separate constant, so
// changing one leaves the other as it was.
inline constexpr std::size_t kConfigMaxBytes = 1'048'576;

// ---- CIDR lists -------------------------------------------------------------------------------
inline constexpr std::size_t kCidrTextMaxBytes = 2'097'152;
// The count and the text size limit each other. Entries of 64 bytes fill 2,097,152 bytes after
// 32,768 of them, while 100,000 entries fit only if they average about 20 bytes.
inline constexpr std::size_t kCidrMaxEntries = 100'000;
inline constexpr std::size_t kCidrEntryMaxBytes = 64;
inline constexpr std::string_view kGeoipTooLargeText = "GEOIP 数据超过大小限制";
inline constexpr std::string_view kGeoipInvalidText = "GEOIP 数据格式无效，原规则保持不变";

// ---- operator rules ---------------------------------------------------------------------------
inline constexpr std::size_t kMaxAirportRules = 1000;
inline constexpr std::size_t kMaxAirportTargets = 1000;
// 1000 rules of 1024 bytes come to 1,024,000 bytes, which leaves 24,576 below kConfigMaxBytes for
// the rest of a configuration.
inline constexpr std::size_t kMaxRuleLineBytes = 1024;
inline constexpr std::size_t kMaxRuleKindBytes = 24;
inline constexpr std::size_t kMaxStoredGeoipErrorBytes = 300;
// The digit 4 is also written out in kTooManyCodesText.
inline constexpr std::size_t kMaxGeoipCodes = 4;
// A /32 covers a single address, here 0.0.0.0.
inline constexpr std::string_view kGeoipPlaceholderCidr = "0.0.0.0/32";
inline constexpr std::string_view kGeoipProviderPrefix = "corvane-geoip-";
inline constexpr std::string_view kLanCode = "LAN";
// The same nine networks as kPrivateRanges in another order. The lists are independent, so a
// network added to one is not added to the other.
inline constexpr std::array<std::string_view, 9> kLanRanges = {
    "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
    "100.64.0.0/10",  "::1/128",       "fc00::/7",       "fe80::/10"};

inline constexpr std::string_view kKernelCheckRefusedText = "机场规则未通过内核校验";
inline constexpr std::string_view kStoredRulesInvalidText = "机场规则格式无效，请检查订阅";
inline constexpr std::string_view kNoRulesText = "订阅未提供规则，请更新完整 Clash 订阅或选择客户端规则";
inline constexpr std::string_view kTooManyRulesText = "机场规则超过数量限制";
// The placeholder takes the refused kinds; with GEOSITE as the only one, the text reads as
// rule_source_test.cpp expects it.
inline constexpr std::string_view kUnsupportedKindsText =
    "机场规则包含当前不支持的类型：{}；原规则保持不变，可在 服务端选择客户端规则";
inline constexpr std::string_view kExtendedKindText = "扩展规则";
// The placeholder takes the rule's number in the list, as in the other texts that begin this way.
inline constexpr std::string_view kRuleTooLongText = "第 {} 条规则过长";
inline constexpr std::string_view kRuleFieldsText = "第 {} 条规则格式无效";
inline constexpr std::string_view kMatchNotLastText = "MATCH 必须是最后一条规则";
inline constexpr std::string_view kUnknownTargetText = "第 {} 条规则引用未知策略或指定独立节点";
inline constexpr std::string_view kDomainRuleInvalidText = "第 {} 条域名规则格式无效";
inline constexpr std::string_view kDomainRuleNoHostText = "域名规则缺少目标";
inline constexpr std::string_view kPortOnlyDomainText = "仅 DOMAIN 支持指定目标端口";
inline constexpr std::string_view kRuleOptionText = "第 {} 条规则选项暂不支持";
inline constexpr std::string_view kGeoipCodeText = "GEOIP 国家代码无效（支持两位国家代码或 LAN）";
// Rules without a final MATCH would leave some traffic undecided, so the text asks for a
// catch-all.
inline constexpr std::string_view kNoMatchText = "机场规则缺少 MATCH 兜底策略，无法确认完整分流行为";
inline constexpr std::string_view kGeoipMissingText = "GEOIP 数据尚未下载，请更新订阅";

// ---- GEOIP data -------------------------------------------------------------------------------
inline constexpr std::string_view kGeoipFolder = "geoip";
// Four times kCidrTextMaxBytes, which leaves room for a CIDR list at its limit and the JSON around
// it.
inline constexpr std::size_t kGeoipCacheMaxBytes = 8'388'608;
// 7 * 86,400 seconds, held as a plain integer like GeoipData::updated_at and unlike the timeout
// below, which carries a chrono type.
inline constexpr std::uint64_t kGeoipCacheLifetimeSeconds = 604'800;  // seven days
inline constexpr auto kGeoipDownloadTimeout = 15s;
inline constexpr std::string_view kTooManyCodesText = "GEOIP 最多同时使用 4 个国家数据集";
inline constexpr std::string_view kGeoipPathText = "GEOIP 缓存路径不可用";
inline constexpr std::string_view kGeoipDirText = "GEOIP 缓存目录不可用";
inline constexpr std::string_view kGeoipDownloadFailedText = "GEOIP 数据下载失败，请检查网络后更新订阅";
inline constexpr std::string_view kGeoipUnavailableText = "GEOIP {} 数据暂不可用，请稍后更新订阅";
inline constexpr std::string_view kGeoipReadInterruptedText = "GEOIP 数据下载中断";
inline constexpr std::string_view kGeoipEncodingText = "GEOIP 数据编码无效";
inline constexpr std::string_view kGeoipCacheEncodeText = "GEOIP 缓存编码失败";
inline constexpr std::string_view kGeoipCacheSaveText = "GEOIP 缓存保存失败";

// ---- the operator rules' configuration ------------------------------------------------------------
inline constexpr std::string_view kRuleConfigText = "规则配置生成失败";
inline constexpr std::string_view kNoFinalRuleText = "缺少兜底规则";
inline constexpr std::string_view kPortRuleInvalidText = "目标端口规则无效";
// The 1MB in this text repeats kConfigMaxBytes.
inline constexpr std::string_view kGeoipConfigTooLargeText = "GEOIP 规则配置超过 1MB，请减少国家规则数量";
// Returned by apply_rule_source when operator rules are in force but no subscription holds the
// line. It is worded for connecting; kNoAirportRulesText covers the same gap in the state report.
inline constexpr std::string_view kNoSubscriptionRulesText =
    "此线路没有机场订阅规则，请选择订阅线路或切换到客户端规则";

// ---- connection_rules_validate ------------------------------------------------------------------
inline constexpr std::string_view kUpdateSubscriptionText = "请先更新机场订阅";
// In this text and the next, the placeholder stands before the counter word for rules, so it takes
// a count and not a position.
inline constexpr std::string_view kAirportValidText = "机场规则校验通过 · {} 条";
inline constexpr std::string_view kClientValidText = "客户端规则校验通过 · {} 条";

}  // namespace lines
