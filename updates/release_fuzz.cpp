// Release documents as an endpoint answers them: a document is read or refused with a text; what
// is read names a version that reads back as itself, and the addresses a download would fetch from
// it (the platform entry's and the mirrors') are each in their serialised form, pass the signed
// rule, appear once and are at most five.
#include <algorithm>
#include <string>

#include "base/json.h"
#include "base/testing/fuzz.h"
#include "base/url.h"
#include "updates/check.h"
#include "updates/download.h"
#include "updates/download_url.h"
#include "updates/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = base::json::parse(base::fuzz::text_of(data, size));
  if (!doc) return 0;
  (void)updates::force_value(*doc);
  auto release = updates::read_release_document(*doc);
  if (!release) {
    FUZZ_CHECK(!release.error().text.empty());
    return 0;
  }
  auto again = updates::parse_semver(release->version.text());
  FUZZ_CHECK(again.has_value() && *again == release->version);
  auto entry = updates::find_platform(*release, std::nullopt);
  if (!entry) {
    FUZZ_CHECK(!entry.error().text.empty());
    return 0;
  }
  FUZZ_CHECK(base::Url::parse(entry->url).has_value());
  updates::Update update;
  update.version = release->version.text();
  update.download_url = entry->url;
  update.signature = entry->signature;
  update.raw = *doc;
  const auto candidates = updates::download_candidates(update);
  FUZZ_CHECK(candidates.size() <= 5);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto url = base::Url::parse(candidates[i]);
    FUZZ_CHECK(url.has_value() && url->href() == candidates[i]);
    FUZZ_CHECK(updates::check_signed_download_url(*url));
    FUZZ_CHECK(std::count(candidates.begin(), candidates.end(), candidates[i]) == 1);
  }
  return 0;
}
