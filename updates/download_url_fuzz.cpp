// The rules for where a package may come from, over any address text: an address either rule
// accepts is handed on in its serialised form, which reads back as itself and is judged the
// same; what the signed rule accepts names an https domain that is no local host, without a user.
#include <string>

#include "base/testing/fuzz.h"
#include "base/url.h"
#include "updates/download_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  auto url = base::Url::parse(base::fuzz::text_of(data, size));
  if (!url) return 0;
  const bool signed_ok = updates::check_signed_download_url(*url);
  const bool manual_ok = updates::check_manual_download_url(*url);
  // The manual rule differs from the signed one only in also taking http.
  FUZZ_CHECK(!signed_ok || manual_ok);
  if (!manual_ok) return 0;
  const std::string href = url->href();
  auto handed_on = base::Url::parse(href);
  FUZZ_CHECK(handed_on.has_value());
  FUZZ_CHECK(handed_on->href() == href);
  FUZZ_CHECK(updates::check_signed_download_url(*handed_on) == signed_ok);
  FUZZ_CHECK(updates::check_manual_download_url(*handed_on));
  FUZZ_CHECK(handed_on->host_kind() == base::Url::HostKind::kDomain);
  FUZZ_CHECK(!handed_on->has_credentials());
  std::string host = *handed_on->host();
  while (!host.empty() && host.back() == '.') host.pop_back();
  FUZZ_CHECK(host != "localhost" && !host.ends_with(".local"));
  if (signed_ok) FUZZ_CHECK(handed_on->scheme() == "https");
  return 0;
}
