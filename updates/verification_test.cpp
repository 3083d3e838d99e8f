// Packages verified against minisign signatures made by minisign itself: the signature over the
// file, the global signature over the trusted comment, and the version that comment names.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "updates/constants.h"
#include "updates/minisign.h"
#include "updates/package.h"
#include "updates/testing_fixtures.h"

namespace updates {
namespace {

using testing::read_fixture;
using testing::signature;
using testing::trust;

std::string verify(const std::string& package, const std::string& sig, const std::string& version = "3.0.4",
                   const PackageTrust& with = trust()) {
  auto verified = verify_package(with, base::crypto::as_bytes(package), sig, version);
  return verified ? "ok" : verified.error().text;
}

TEST(PackageVerification, AcceptsThePrehashedAndTheLegacyFormSignedForTheAnnouncedNewerVersion) {
  const std::string package = read_fixture("package.bin");
  EXPECT_EQ(verify(package, signature("signed")), "ok");
  EXPECT_EQ(verify(package, signature("legacy")), "ok");
  // White space around the texts, as release documents carry them, is not part of them.
  EXPECT_EQ(verify(package, " " + signature("signed") + "\n"), "ok");
}

TEST(PackageVerification, RefusesATamperedPackageOrCommentAndAnotherKey) {
  std::string package = read_fixture("package.bin");
  std::string tampered = package;
  tampered[tampered.size() / 2] ^= 0x01;
  EXPECT_EQ(verify(tampered, signature("signed")), kSignatureRejectedText);
  EXPECT_EQ(verify(tampered, signature("legacy")), kSignatureRejectedText);

  // The trusted comment rewritten to name another version: the global signature no longer holds.
  std::string sig_file = read_fixture("signed.minisig");
  const auto at = sig_file.find("version:3.0.4");
  ASSERT_NE(at, std::string::npos);
  sig_file.replace(at, 13, "version:3.0.9");
  EXPECT_EQ(verify(package, base::base64_encode(sig_file), "3.0.9"), kSignatureRejectedText);

  // The prehashed signature relabelled as legacy is checked over the file and fails.
  std::string relabelled = read_fixture("signed.minisig");
  const auto line = relabelled.find('\n') + 1;
  const auto end = relabelled.find('\n', line);
  auto raw = base::base64_decode(relabelled.substr(line, end - line));
  ASSERT_TRUE(raw);
  ASSERT_EQ(std::string(raw->begin(), raw->begin() + 2), "ED");
  (*raw)[1] = 'd';
  relabelled.replace(line, end - line, base::base64_encode(*raw));
  EXPECT_EQ(verify(package, base::base64_encode(relabelled)), kSignatureRejectedText);

  // The build's development key has another key id.
  const PackageTrust other{
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkZDQkVFMDgzOTdBMDdEMwpSV1RUQjNvNUNPN0xiL2hzRnAwUkRpM29CR"
      "VQ1cDFGMkVDSks0cmFmdyt0Y0ZIeTdLM01VbnNxcwo=",
      "3.0.3"};
  EXPECT_EQ(verify(package, signature("signed"), "3.0.4", other), kSignatureRejectedText);
}

TEST(PackageVerification, TheSignedVersionMustBeExactlyTheAnnouncedOneAndNewer) {
  const std::string package = read_fixture("package.bin");
  struct Case {
    const char* fixture;
    const char* announced;
    std::string_view expected;
  };
  const Case cases[] = {
      {"vprefixed", "3.0.4", kSignedVersionText},  // "v3.0.4" is no semantic version
      {"other", "3.0.4", kSignedVersionText},
      {"build", "3.0.4", kSignedVersionText},      // build metadata differs
      {"current", "3.0.3", kSignedVersionText},    // not newer than the running client
      {"unversioned", "3.0.4", kNoSignedVersionText},
      {"signed", "v3.0.4", kVersionFormatText},
  };
  for (const Case& c : cases) EXPECT_EQ(verify(package, signature(c.fixture), c.announced), c.expected) << c.fixture;
  EXPECT_EQ(verify(package, signature("build"), "3.0.4+build"), "ok");
  EXPECT_EQ(verify(package, signature("signed"), "3.0.4", PackageTrust{read_fixture("test.pub.b64"), "3.0"}),
            kRunningVersionText);
}

TEST(PackageVerification, RefusesBadSizesKeysAndSignaturesBeforeVerifying) {
  const std::string package = read_fixture("package.bin");
  EXPECT_EQ(verify("", signature("signed")), kPackageSizeText);
  EXPECT_EQ(verify(std::string(kMaxPackageBytes + 1, 'x'), signature("signed")), kPackageSizeText);
  // At the cap the size is fine and the signature decides.
  EXPECT_EQ(verify(std::string(kMaxPackageBytes, 'x'), signature("signed")), kSignatureRejectedText);

  EXPECT_EQ(verify(package, signature("signed"), "3.0.4", PackageTrust{"not base64!", "3.0.3"}), kPublicKeyText);
  EXPECT_EQ(verify(package, signature("signed"), "3.0.4", PackageTrust{base::base64_encode("\xff\xfe"), "3.0.3"}),
            kPublicKeyText);
  EXPECT_EQ(verify(package, signature("signed"), "3.0.4", PackageTrust{base::base64_encode("untrusted comment: x\nAAAA\n"), "3.0.3"}),
            kPublicKeyText);
  EXPECT_EQ(verify(package, "not base64!"), kSignatureText);
  std::string truncated = read_fixture("signed.minisig");
  truncated.resize(truncated.rfind("trusted comment:"));
  EXPECT_EQ(verify(package, base::base64_encode(truncated)), kSignatureText);
}

TEST(SignedVersionField, TakesTheFirstVersionFieldAsWritten) {
  EXPECT_EQ(signed_version_field("timestamp:1\tfile:a.exe\tversion:3.1.0"), "3.1.0");
  EXPECT_EQ(signed_version_field("version:3.1.0\tversion:3.2.0"), "3.1.0");
  EXPECT_EQ(signed_version_field("timestamp:1\tversion: 3.1.0"), " 3.1.0");
  EXPECT_EQ(signed_version_field("timestamp:1\tversion:"), "");
  EXPECT_EQ(signed_version_field("timestamp:1 version:3.1.0"), std::nullopt);  // not a field of its own
  EXPECT_EQ(signed_version_field("timestamp:1\tVersion:3.1.0"), std::nullopt);
}

}  // namespace
}  // namespace updates
