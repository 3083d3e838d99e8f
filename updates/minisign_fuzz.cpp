// Minisign keys, signatures and trusted comments as release documents carry them: any text is
// read or refused with a text, a signature's trusted comment is one line, the signed version is
// taken from a field of it, and a signature genuinely made over any bytes with any one-line
// comment verifies while the same signature over other bytes does not.
#include <string>

#include "base/testing/fuzz.h"
#include "base/text.h"
#include "updates/constants.h"
#include "updates/minisign.h"
#include "updates/package.h"
#include "updates/testing_minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const updates::testing::MinisignSigner signer;
  static const updates::PackageTrust trust{signer.public_key(), "3.0.3"};
  const std::string_view text = base::fuzz::text_of(data, size);

  if (auto key = updates::parse_minisign_public_key(text); !key) FUZZ_CHECK(!key.error().text.empty());
  if (auto sig = updates::parse_minisign_signature(text); sig) {
    FUZZ_CHECK(sig->trusted_comment.find('\n') == std::string::npos);
  } else {
    FUZZ_CHECK(!sig.error().text.empty());
  }
  if (auto decoded = updates::decode_base64_text(text); decoded) FUZZ_CHECK(base::text::is_valid_utf8(*decoded));
  if (const auto version = updates::signed_version_field(text)) {
    FUZZ_CHECK(version->find('\t') == std::string::npos);
    FUZZ_CHECK(text.find("version:" + *version) != std::string_view::npos);
  }

  // The input's first line is the trusted comment (a comment is one line), the rest the package.
  const std::size_t split = text.find('\n');
  std::string comment(text.substr(0, split));
  std::erase(comment, '\r');
  const std::string_view package = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
  // A signature file is text: a comment that is not UTF-8 is refused with the signature, by rule.
  if (package.empty() || !base::text::is_valid_utf8(comment)) return 0;
  const std::string signature = signer.sign(package, comment);
  const std::string announced = updates::signed_version_field(comment).value_or("3.0.4");
  const auto verified = updates::verify_package(trust, base::crypto::as_bytes(package), signature, announced);
  if (!verified) {
    // The signature itself holds; only the signed version can be refused.
    const std::string& why = verified.error().text;
    FUZZ_CHECK(why == updates::kNoSignedVersionText || why == updates::kVersionFormatText ||
               why == updates::kSignedVersionText);
  }
  const std::string other = std::string(package) + "x";
  const auto forged = updates::verify_package(trust, base::crypto::as_bytes(other), signature, announced);
  FUZZ_CHECK(!forged && forged.error().text == updates::kSignatureRejectedText);
  return 0;
}
