#include "operator/links.h"

#include "base/url.h"

namespace op {

namespace {

bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != suffix[i]) return false;
  return true;
}

}  // namespace

base::Result<std::string> policy_document_url(std::string_view kind, const nlohmann::json& config) {
  const char* key = kind == "terms" ? "terms_url" : kind == "privacy" ? "privacy_url" : nullptr;
  if (key == nullptr) return base::fail(std::string(kUnsupportedDocumentText));
  const nlohmann::json* value = nullptr;
  if (config.is_object()) {
    auto settings = config.find("settings");
    if (settings != config.end() && settings->is_object()) {
      auto it = settings->find(key);
      if (it != settings->end()) value = &*it;
    }
  }
  if (value == nullptr || !value->is_string()) return base::fail(std::string(kDocumentNotConfiguredText));
  auto url = base::Url::parse(value->get_ref<const std::string&>());
  if (!url) return base::fail(std::string(kDocumentInvalidText));
  if (!url->is_https() || !url->has_host() || url->has_credentials())
    return base::fail(std::string(kDocumentNotHttpsText));
  return url->href();
}

base::Status open_policy_document(std::string_view kind,
                                  const std::function<base::Result<nlohmann::json>()>& fetch_config) {
  if (kind != "terms" && kind != "privacy") return base::fail(std::string(kUnsupportedDocumentText));
  const nlohmann::json config = TRY(fetch_config());
  TRY(policy_document_url(kind, config));
  return base::fail(std::string(kDocumentUnsupportedPlatformText));
}

base::Result<std::string> public_https_link(std::string_view target) {
  auto url = base::Url::parse(target);
  if (!url) return base::fail(std::string(kLinkInvalidText));
  if (!url->has_host()) return base::fail(std::string(kLinkWithoutHostText));
  const std::string host = url->host_unbracketed();
  const bool literal = url->host_kind() == base::Url::HostKind::kIpv4 || url->host_kind() == base::Url::HostKind::kIpv6;
  const bool local = ends_with_ascii_nocase(host, "localhost") && host.size() == 9;
  if (!url->is_https() || url->has_credentials() || literal || local || ends_with_ascii_nocase(host, ".local") ||
      target.size() > kLinkMaxBytes)
    return base::fail(std::string(kLinkNotPublicText));
  return url->href();
}

base::Status open_https_link(std::string_view target, platform::LinkLauncher& launcher) {
  const std::string link = TRY(public_https_link(target));
  if (!launcher.open_https(link)) return base::fail(std::string(kBrowserFailedText));
  return {};
}

}  // namespace op
