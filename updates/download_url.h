#pragma once
// Where a release's package may come from. A package the client fetches and installs itself must
// come over HTTPS from a named host; a link the user opens in the browser may also be plain HTTP.
#include "base/url.h"

namespace updates {

// https, a domain host that is neither "localhost" nor under ".local" (with or without the root's
// trailing dot), no user name or password.
bool check_signed_download_url(const base::Url& url);

// http or https; otherwise the signed rule.
bool check_manual_download_url(const base::Url& url);

}  // namespace updates
