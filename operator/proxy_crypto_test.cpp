#include "operator/proxy_crypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "operator/test_vectors.h"

namespace op {
namespace {

using base::crypto::Bytes;
using nlohmann::json;
using op::testing::hex_member;
using op::testing::pq_vectors;

const std::string kFailed(kEnvelopeDecryptFailed);

EnvelopeKeyPair key_pair_for(std::string_view suite) {
  auto pair = generate_envelope_keypair(suite);
  EXPECT_TRUE(pair);
  return std::move(pair).value();
}

json sealed_answer(const EnvelopeKeyPair& pair, std::string_view suite, std::string_view plaintext) {
  auto data = seal_envelope(pair.public_key_text(), suite, plaintext);
  EXPECT_TRUE(data) << data.error().text;
  return json{{"code", 0}, {"data", data.value_or(json())}};
}

Bytes decoded(const json& value) {
  return base::base64url_decode(value.get<std::string>()).value_or(Bytes{});
}

std::string encoded(const Bytes& bytes) { return base::base64url_encode(bytes); }

Bytes flip(Bytes bytes, std::size_t bit) {
  bytes.at(bit / 8) ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return bytes;
}

void expect_refused(const EnvelopeKeyPair& pair, const json& answer, const std::string& what) {
  auto opened = open_envelope(pair, answer);
  ASSERT_FALSE(opened) << what << " opened: " << opened->dump();
  EXPECT_EQ(opened.error().text, kFailed) << what;
}

TEST(Envelope, EnvelopesSealedByTheReferenceOpen) {
  const json& vectors = pq_vectors();
  ASSERT_TRUE(vectors.is_object()) << "pq_vectors.json unreadable";
  const json& envelopes = vectors.at("envelopes");
  ASSERT_GE(envelopes.size(), 50u);
  for (const auto& c : envelopes) {
    auto keys = xwing::generate_from_seed(hex_member(c, "seed"));
    ASSERT_TRUE(keys);
    const EnvelopeKeyPair pair{c["data"]["suite"].get<std::string>(), std::move(*keys)};
    // Members beside the envelope, in the answer and in `data`, are ignored.
    json answer = {{"code", 0}, {"msg", "ok"}, {"data", c["data"]}};
    answer["data"]["issued_at"] = 1700000000;

    auto opened = open_envelope(pair, answer);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(*opened, json::parse(c["plaintext"].get<std::string>()));
  }
}

TEST(Envelope, KeyPairCarriesTheWireFormOfItsPublicKey) {
  const EnvelopeKeyPair pair = key_pair_for(kSuiteSubscription);
  const std::string text = pair.public_key_text();
  EXPECT_EQ(text.size(), 1622u);  // 1216 bytes, no padding
  EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(decoded(json(text)), Bytes(pair.public_key().begin(), pair.public_key().end()));
  EXPECT_EQ(pair.suite, kSuiteSubscription);
  EXPECT_NE(key_pair_for(kSuiteSubscription).public_key(), pair.public_key());
}

TEST(Envelope, SealedEnvelopesOpenForEverySuite) {
  for (std::string_view suite : {kSuiteEntranceKey, kSuiteSubscription, kSuiteProxy}) {
    const EnvelopeKeyPair pair = key_pair_for(suite);
    const json plaintext = {{"secret", "密码"}, {"port", 8443}, {"list", {1, 2.5, nullptr}}};
    const json answer = sealed_answer(pair, suite, plaintext.dump());
    EXPECT_EQ(answer["data"]["version"], 2);
    EXPECT_EQ(answer["data"]["suite"], suite);
    auto opened = open_envelope(pair, answer);
    ASSERT_TRUE(opened) << suite << ": " << opened.error().text;
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(Envelope, EveryMalformedOrForeignAnswerGivesTheOneError) {
  const EnvelopeKeyPair pair = key_pair_for(kSuiteSubscription);
  const json good = sealed_answer(pair, kSuiteSubscription, R"({"ok":true})");
  ASSERT_TRUE(open_envelope(pair, good));
  const json& data = good["data"];
  const Bytes key = decoded(data["key"]);
  const Bytes nonce = decoded(data["nonce"]);
  const Bytes ciphertext = decoded(data["ciphertext"]);

  auto with = [&](const char* member, json value) {
    json answer = good;
    answer["data"][member] = std::move(value);
    return answer;
  };
  auto without = [&](const char* member) {
    json answer = good;
    answer["data"].erase(member);
    return answer;
  };
  // The last character of a member's text changed so the unused trailing bits are not zero.
  auto non_canonical = [](std::string text) {
    text.back() = static_cast<char>(text.back() + 1);
    return text;
  };

  const std::vector<std::pair<std::string, json>> cases = {
      {"answer not an object", json::array({good})},
      {"no data", json{{"code", 0}}},
      {"data not an object", json{{"data", "text"}}},
      {"data an array", json{{"data", json::array({data})}}},
      {"version 1", with("version", 1)},
      {"version 3", with("version", 3)},
      {"version \"2\"", with("version", "2")},
      {"version 2.0", with("version", 2.0)},
      {"version true", with("version", true)},
      {"version missing", without("version")},
      {"suite of another request", with("suite", std::string(kSuiteProxy))},
      {"suite missing", without("suite")},
      {"suite not a string", with("suite", 2)},
      {"suite with a trailing space", with("suite", std::string(kSuiteSubscription) + " ")},
      {"key of 1119 bytes", with("key", encoded(Bytes(key.begin(), key.end() - 1)))},
      {"key of 1121 bytes", with("key", encoded([&] { Bytes k = key; k.push_back(0); return k; }()))},
      {"key with padding", with("key", data["key"].get<std::string>() + "==")},
      {"key in the standard alphabet with padding", with("key", base::base64_encode(key))},
      {"key with a character outside the alphabet", with("key", "*" + data["key"].get<std::string>().substr(1))},
      {"key non-canonical", with("key", non_canonical(data["key"].get<std::string>()))},
      {"key empty", with("key", "")},
      {"key not a string", with("key", json::array())},
      {"key missing", without("key")},
      {"nonce of 11 bytes", with("nonce", encoded(Bytes(nonce.begin(), nonce.end() - 1)))},
      {"nonce of 13 bytes", with("nonce", encoded([&] { Bytes n = nonce; n.push_back(0); return n; }()))},
      {"nonce with padding", with("nonce", data["nonce"].get<std::string>() + "=")},
      {"nonce missing", without("nonce")},
      {"ciphertext with padding", with("ciphertext", data["ciphertext"].get<std::string>() + "==")},
      {"ciphertext with + and /", with("ciphertext", "+/" + data["ciphertext"].get<std::string>().substr(2))},
      {"ciphertext with white space", with("ciphertext", " " + data["ciphertext"].get<std::string>())},
      {"ciphertext shorter than its tag", with("ciphertext", encoded(Bytes(15, 7)))},
      {"ciphertext without its tag", with("ciphertext", encoded(Bytes(ciphertext.begin(), ciphertext.end() - 16)))},
      {"ciphertext empty", with("ciphertext", "")},
      {"ciphertext missing", without("ciphertext")},
  };
  for (const auto& [what, answer] : cases) expect_refused(pair, answer, what);

  // Another request's key pair, even with the same label.
  expect_refused(key_pair_for(kSuiteSubscription), good, "another key pair");
}

TEST(Envelope, LabelIsBoundIntoTheKeyNotOnlyChecked) {
  // Sealed for the proxy label but presented as a subscription envelope: the suite member
  // matches, yet HKDF and GCM were run with the other label.
  const EnvelopeKeyPair pair = key_pair_for(kSuiteSubscription);
  json answer = sealed_answer(pair, kSuiteProxy, R"({"ok":true})");
  expect_refused(pair, answer, "proxy envelope to a subscription request");
  answer["data"]["suite"] = std::string(kSuiteSubscription);
  expect_refused(pair, answer, "proxy envelope relabelled");
}

TEST(Envelope, EveryFlippedBitIsRefused) {
  const EnvelopeKeyPair pair = key_pair_for(kSuiteProxy);
  const json good = sealed_answer(pair, kSuiteProxy, R"({"proxy":"socks5://127.0.0.1:1080"})");
  ASSERT_TRUE(open_envelope(pair, good));
  struct Member {
    const char* name;
    std::size_t bit_stride;  // the key is long: one bit of every byte, at a moving position
  };
  for (const Member member : {Member{"key", 9}, Member{"nonce", 1}, Member{"ciphertext", 1}}) {
    const Bytes original = decoded(good["data"][member.name]);
    for (std::size_t bit = 0; bit < original.size() * 8; bit += member.bit_stride) {
      json answer = good;
      answer["data"][member.name] = encoded(flip(original, bit));
      auto opened = open_envelope(pair, answer);
      ASSERT_FALSE(opened) << member.name << " bit " << bit;
      EXPECT_EQ(opened.error().text, kFailed);
    }
  }
}

TEST(Envelope, PlaintextThatIsNotJsonIsRefused) {
  const EnvelopeKeyPair pair = key_pair_for(kSuiteEntranceKey);
  for (std::string_view plaintext : {"", "not json", R"({"open":)", "{} {}", "\xff\xfe"}) {
    expect_refused(pair, sealed_answer(pair, kSuiteEntranceKey, plaintext),
                   "plaintext '" + std::string(plaintext) + "'");
  }
  // Any JSON value is a valid plaintext, not only an object.
  auto opened = open_envelope(pair, sealed_answer(pair, kSuiteEntranceKey, "\"key text\""));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "key text");
}

TEST(Envelope, SealingRefusesABadPublicKey) {
  const EnvelopeKeyPair pair = key_pair_for(kSuiteProxy);
  const std::string text = pair.public_key_text();
  EXPECT_FALSE(seal_envelope(text.substr(0, text.size() - 4), kSuiteProxy, "{}"));
  EXPECT_FALSE(seal_envelope(text + "=", kSuiteProxy, "{}"));
  EXPECT_FALSE(seal_envelope(std::string(1622, '!'), kSuiteProxy, "{}"));
}

}  // namespace
}  // namespace op
