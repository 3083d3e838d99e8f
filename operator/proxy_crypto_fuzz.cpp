// The hybrid envelope: an answer either opens to the JSON its sender sealed or fails with the one
// text that tells nothing of the step that refused. Each input is tried as an answer as it came,
// and sealed as a plaintext to the request's key, where it must open to exactly what the strict
// reader makes of it.
#include "base/json.h"
#include "base/testing/fuzz.h"
#include "operator/proxy_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const op::EnvelopeKeyPair pair = *op::generate_envelope_keypair(op::kSuiteSubscription);
  const std::string_view text = base::fuzz::text_of(data, size);

  if (auto answer = base::json::parse(text)) {
    auto opened = op::open_envelope(pair, *answer);
    if (!opened) FUZZ_CHECK(opened.error().text == op::kEnvelopeDecryptFailed);
  }

  auto sealed = op::seal_envelope(pair.public_key_text(), op::kSuiteSubscription, text);
  FUZZ_CHECK(sealed.has_value());
  const nlohmann::json answer{{"data", *sealed}};
  auto opened = op::open_envelope(pair, answer);
  auto plain = base::json::parse(text);
  if (plain) {
    FUZZ_CHECK(opened.has_value() && base::json::same_value(*opened, *plain));
  } else {
    FUZZ_CHECK(!opened.has_value() && opened.error().text == op::kEnvelopeDecryptFailed);
  }
  return 0;
}
