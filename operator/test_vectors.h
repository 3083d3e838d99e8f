#pragma once
// Test-only access to testdata/pq_vectors.json: ML-KEM-768 and X-Wing answers and sealed
// envelopes computed by an independent implementation (see testdata/gen_vectors.mjs).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"

namespace op::testing {

inline const nlohmann::json& pq_vectors() {
  static const nlohmann::json vectors = [] {
    std::ifstream in(CORVANE_OPERATOR_TESTDATA "/pq_vectors.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  }();
  return vectors;
}

// A hex member of a vector case; an unreadable value fails the test that asked for it.
inline base::crypto::Bytes hex_member(const nlohmann::json& object, const char* name) {
  const auto decoded = base::hex_decode(object.at(name).get<std::string>());
  EXPECT_TRUE(decoded) << name;
  return decoded.value_or(base::crypto::Bytes{});
}

inline std::string hex(base::crypto::ByteView bytes) { return base::hex_encode(bytes); }

}  // namespace op::testing
