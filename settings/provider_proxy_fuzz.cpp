// The operator's proxy document and the upstream proxy URLs in it: an accepted document is
// written back as the same document, and every entry offered for use has a URL the one rule for
// upstream proxies accepts.
#include "base/json.h"
#include "base/testing/fuzz.h"
#include "base/url.h"
#include "settings/maintenance_prefs.h"
#include "settings/provider_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = base::fuzz::text_of(data, size);
  // Each line of a short input is also an upstream proxy URL as the user types it.
  if (size <= 512) {
    auto checked = settings::validate_proxy_url(text, true);
    if (!checked) {
      FUZZ_CHECK(!checked.error().text.empty());
    } else {
      // What the kernel and the HTTP client are handed is the serialised form: it must pass too.
      auto url = base::Url::parse(text);
      FUZZ_CHECK(url.has_value() && settings::validate_proxy_url(url->href(), true).has_value());
    }
  }
  auto doc = settings::parse_provider_proxy_text(text);
  if (!doc) {
    FUZZ_CHECK(!doc.error().text.empty());
    return 0;
  }
  const std::string written = settings::write_provider_proxy(*doc);
  auto again = settings::parse_provider_proxy_text(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(settings::write_provider_proxy(*again) == written);
  // The same entries are offered after the document has been stored and read again.
  const auto entries = settings::provider_proxy_entries(*doc);
  const auto stored = settings::provider_proxy_entries(*again);
  FUZZ_CHECK(entries.size() == stored.size());
  for (std::size_t i = 0; i < entries.size() && i < stored.size(); ++i) {
    FUZZ_CHECK(settings::provider_proxy_entry_id(entries[i]) == settings::provider_proxy_entry_id(stored[i]));
    FUZZ_CHECK(entries[i].url == stored[i].url);
  }
  return 0;
}
