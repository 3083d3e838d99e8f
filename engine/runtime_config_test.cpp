#include "engine/runtime_config.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(RuntimeConfig, EachStartGetsItsOwnPortSecretAndSession) {
  auto a = prepare_runtime_config(R"({"mode":"rule"})");
  auto b = prepare_runtime_config(R"({"mode":"rule"})");
  ASSERT_TRUE(a && b);
  for (const auto* r : {&*a, &*b}) {
    EXPECT_EQ(r->endpoint.secret.size(), 64u);
    EXPECT_EQ(r->endpoint.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(r->endpoint.session.size(), 16u);
    EXPECT_EQ(r->endpoint.session.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The page sees the session; nothing of the secret may travel with it.
    for (std::size_t at = 0; at + 8 <= r->endpoint.session.size(); ++at)
      EXPECT_EQ(r->endpoint.secret.find(r->endpoint.session.substr(at, 8)), std::string::npos);
    EXPECT_TRUE(r->endpoint.address.starts_with("127.0.0.1:"));
    EXPECT_FALSE(r->endpoint.ipv6.has_value());
  }
  EXPECT_NE(a->endpoint.secret, b->endpoint.secret);
  EXPECT_NE(a->endpoint.session, b->endpoint.session);
}

TEST(RuntimeConfig, ControllerKeysAreReplacedAndTheTextIsSortedPrettyJson) {
  auto r = prepare_runtime_config(
      R"({"secret":"old","external-controller":"0.0.0.0:9090","external-ui":"ui","zeta":{"b":1,"a":[1,2]},"allow-lan":false,"ipv6":true})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->endpoint.ipv6, true);
  const std::string expected = "{\n"
                               "  \"allow-lan\": false,\n"
                               "  \"external-controller\": \"" + r->endpoint.address + "\",\n"
                               "  \"external-ui\": \"\",\n"
                               "  \"ipv6\": true,\n"
                               "  \"secret\": \"" + r->endpoint.secret + "\",\n"
                               "  \"zeta\": {\n"
                               "    \"a\": [\n"
                               "      1,\n"
                               "      2\n"
                               "    ],\n"
                               "    \"b\": 1\n"
                               "  }\n"
                               "}";
  EXPECT_EQ(r->text, expected);

  auto text_ipv6 = prepare_runtime_config(R"({"ipv6":"true"})");
  ASSERT_TRUE(text_ipv6);
  EXPECT_FALSE(text_ipv6->endpoint.ipv6.has_value());
  EXPECT_EQ(prepare_runtime_config(R"({"ipv6":false})")->endpoint.ipv6, false);
}

TEST(RuntimeConfig, RefusalsAndTheirTexts) {
  for (const char* config : {"mixed-port: 7890\n", "[1,2]", "", "\"text\""})
    EXPECT_EQ(prepare_runtime_config(config).error().text, "运行配置必须为 JSON") << config;
  base::FakeRandom broken;
  broken.set_failing(true);
  EXPECT_EQ(prepare_runtime_config("{}", broken).error().text, "无法生成内核控制密钥");
}

TEST(RuntimeConfig, ThePortIsHeldWhileTheListenerLives) {
  auto first = find_free_local_port();
  ASSERT_TRUE(first);
  auto second = find_free_local_port();
  ASSERT_TRUE(second);
  EXPECT_NE(first->port(), second->port());
  EXPECT_NE(first->port(), 0);
}

}  // namespace
}  // namespace engine
