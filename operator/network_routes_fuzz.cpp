// Entrance documents: a document as it arrives is either opened or refused with a text, and the
// content of a genuinely signed and encrypted document (any bytes) is accepted only when every
// gateway and file address is one the client may fetch.
#include "base/base64.h"
#include "base/json.h"
#include "base/testing/fuzz.h"
#include "base/url.h"
#include "operator/entrance_fixtures.h"
#include "operator/network_routes.h"

namespace {

void check_addresses(const nlohmann::json& content, const char* key) {
  const auto& list = content.at(key);
  FUZZ_CHECK(list.is_array());
  for (const auto& entry : list) {
    FUZZ_CHECK(entry.is_string());
    auto url = base::Url::parse(entry.get<std::string>());
    FUZZ_CHECK(url.has_value() && url->is_http_or_https() && url->has_host() && !url->has_credentials() &&
               !url->has_query());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const op::testing::SigningKey signer(7);
  const std::string key = op::testing::entrance_aes_key_text();
  const std::string_view text = base::fuzz::text_of(data, size);

  if (auto document = base::json::parse(text)) {
    auto opened = op::open_entrance_document(*document, signer.public_key_text(), key, op::kApplicationId);
    if (!opened) FUZZ_CHECK(!opened.error().text.empty());
  }

  const auto document = op::testing::entrance_document_of_text(text, signer);
  auto opened = op::open_entrance_document(document, signer.public_key_text(), key, op::kApplicationId);
  if (!opened) {
    FUZZ_CHECK(!opened.error().text.empty());
    return 0;
  }
  auto content = base::json::parse(text);
  FUZZ_CHECK(content.has_value() && base::json::same_value(*content, *opened));
  check_addresses(*opened, "gateways");
  check_addresses(*opened, "files");
  // The same document under another application's id is not this client's.
  auto foreign = op::open_entrance_document(document, signer.public_key_text(), key, "another-application");
  FUZZ_CHECK(!foreign.has_value());
  return 0;
}
