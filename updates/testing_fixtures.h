#pragma once
// The signed update fixtures that scripts/setup makes with minisign under a test key.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "updates/package.h"

namespace updates::testing {

// Where the release check of a 3.0.3 client asks.
inline constexpr const char* kReleasePath = "/api/client/updates/windows/x86_64/3.0.3";

inline std::filesystem::path fixture_dir() { return CORVANE_UPDATE_FIXTURES; }

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(fixture_dir() / name, std::ios::binary);
  EXPECT_TRUE(in) << "missing " << (fixture_dir() / name) << " (scripts/setup makes it)";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A release's `signature` text: the signature file in base64.
inline std::string signature(const std::string& name) { return base::base64_encode(read_fixture(name + ".minisig")); }

inline PackageTrust trust() { return PackageTrust{read_fixture("test.pub.b64"), "3.0.3"}; }

}  // namespace updates::testing
