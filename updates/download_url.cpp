#include "updates/download_url.h"

#include <string_view>

namespace updates {

bool check_signed_download_url(const base::Url& url) {
  if (url.scheme() != "https" || !url.has_host()) return false;
  if (url.host_kind() != base::Url::HostKind::kDomain) return false;
  // A name written with its root's trailing dot ("localhost.", "printer.local.") names the same
  // host as without it.
  std::string_view host = *url.host();
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host == "localhost" || host.ends_with(".local")) return false;
  return url.username().empty() && !url.password().has_value();
}

bool check_manual_download_url(const base::Url& url) {
  if (!url.is_http_or_https()) return false;
  base::Url secure = url;
  secure.set_scheme_https();
  return check_signed_download_url(secure);
}

}  // namespace updates
