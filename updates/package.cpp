#include "updates/package.h"

#include "base/text.h"
#include "updates/constants.h"
#include "updates/minisign.h"
#include "updates/semver.h"

namespace updates {
base::Status verify_package(const PackageTrust& trust, base::crypto::ByteView package, std::string_view signature,
                            std::string_view announced_version) {
  if (package.empty() || package.size() > kMaxPackageBytes) return base::fail(std::string(kPackageSizeText));
  auto key_text = decode_base64_text(base::text::trim(trust.public_key));
  if (!key_text) return base::fail(std::string(kPublicKeyText));
  auto signature_text = decode_base64_text(base::text::trim(signature));
  if (!signature_text) return base::fail(std::string(kSignatureText));
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return base::fail(std::string(kPublicKeyText));
  auto sig = parse_minisign_signature(*signature_text);
  if (!sig) return base::fail(std::string(kSignatureText));
  if (!minisign_verify(*key, *sig, package)) return base::fail(std::string(kSignatureRejectedText));
  const auto signed_text = signed_version_field(sig->trusted_comment);
  if (!signed_text) return base::fail(std::string(kNoSignedVersionText));
  auto announced = parse_semver(announced_version);
  if (!announced) return base::fail(std::string(kVersionFormatText));
  auto signed_version = parse_semver(*signed_text);
  if (!signed_version || !(*signed_version == *announced)) return base::fail(std::string(kSignedVersionText));
  auto running = parse_semver(trust.running_version);
  if (!running) return base::fail(std::string(kRunningVersionText));
  if (!is_newer(*announced, *running)) return base::fail(std::string(kSignedVersionText));
  return {};
}

}  // namespace updates
