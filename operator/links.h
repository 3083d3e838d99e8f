#pragma once
// The operator's addresses as the front end reaches them: the policy documents named in the
// operator's configuration, public HTTPS links opened in the user's browser (payment pages,
// advertisements), and the API origin in use.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/system_programs.h"

namespace op {

inline constexpr std::size_t kLinkMaxBytes = 8192;
inline constexpr std::string_view kUnsupportedDocumentText = "不支持的文档";
inline constexpr std::string_view kDocumentNotConfiguredText = "未配置文档地址";
inline constexpr std::string_view kDocumentInvalidText = "文档地址无效";
inline constexpr std::string_view kDocumentNotHttpsText = "文档地址须为 HTTPS";
inline constexpr std::string_view kDocumentUnsupportedPlatformText = "当前平台暂不支持打开文档";
inline constexpr std::string_view kDocumentNotOpenedText = "文档未打开";
inline constexpr std::string_view kLinkInvalidText = "链接无效";
inline constexpr std::string_view kLinkWithoutHostText = "链接缺少域名";
inline constexpr std::string_view kLinkNotPublicText = "仅支持公开 HTTPS 支付链接";
inline constexpr std::string_view kBrowserFailedText = "无法打开浏览器";
inline constexpr std::string_view kGatewayNotCompletedText = "入口选择未完成";

// The policy document's address from the operator's configuration (`settings.terms_url` or
// `settings.privacy_url`), checked to be https with a host and no credentials.
base::Result<std::string> policy_document_url(std::string_view kind, const nlohmann::json& config);

// `account_open_policy`: fetches the configuration with `fetch_config`, checks the address, and
// then refuses, since opening documents is not offered on this platform.
base::Status open_policy_document(std::string_view kind,
                                  const std::function<base::Result<nlohmann::json>()>& fetch_config);

// The normalised text of a public https link, or the refusal.
base::Result<std::string> public_https_link(std::string_view target);

// `account_open_https`: opens a public https link in the user's browser, not waited for.
base::Status open_https_link(std::string_view target, platform::LinkLauncher& launcher);

}  // namespace op
