#include "operator/links.h"

#include <gtest/gtest.h>

#include "platform/fakes/system_programs_fake.h"

namespace op {
namespace {

using nlohmann::json;

TEST(Links, PublicHttpsLinksOnly) {
  struct Case {
    std::string target;
    std::optional<std::string> refusal;  // nullopt: opened
  };
  const std::string long_link = "https://pay.example.com/" + std::string(8192 - 24, 'a');
  const std::vector<Case> cases = {
      {"https://pay.example.com/checkout?id=1", std::nullopt},
      {long_link, std::nullopt},
      {long_link + "a", "仅支持公开 HTTPS 支付链接"},
      {"not a url", "链接无效"},
      {"mailto:someone@example.com", "链接缺少域名"},
      {"http://pay.example.com/", "仅支持公开 HTTPS 支付链接"},
      {"https://user:pw@pay.example.com/", "仅支持公开 HTTPS 支付链接"},
      {"https://user@pay.example.com/", "仅支持公开 HTTPS 支付链接"},
      {"https://127.0.0.1/pay", "仅支持公开 HTTPS 支付链接"},
      {"https://[::1]/pay", "仅支持公开 HTTPS 支付链接"},
      {"https://localhost/pay", "仅支持公开 HTTPS 支付链接"},
      {"https://LOCALHOST/pay", "仅支持公开 HTTPS 支付链接"},
      {"https://printer.local/pay", "仅支持公开 HTTPS 支付链接"},
      {"file:///etc/passwd", "链接缺少域名"},
  };
  for (const auto& c : cases) {
    platform::FakeLinkLauncher launcher;
    auto opened = open_https_link(c.target, launcher);
    if (!c.refusal) {
      ASSERT_TRUE(opened) << c.target << ": " << opened.error().text;
      ASSERT_EQ(launcher.opened.size(), 1u);
      EXPECT_EQ(launcher.opened[0], c.target);
    } else {
      ASSERT_FALSE(opened) << c.target;
      EXPECT_EQ(opened.error().text, *c.refusal) << c.target;
      EXPECT_TRUE(launcher.opened.empty()) << c.target;
    }
  }
  platform::FakeLinkLauncher broken;
  broken.fail = true;
  auto failed = open_https_link("https://pay.example.com/", broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "无法打开浏览器");
}

TEST(Links, PolicyDocumentsAreCheckedButNotOpened) {
  const auto with = [](json settings) { return json{{"settings", std::move(settings)}}; };
  struct Case {
    std::string kind;
    json config;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Terms", with({{"terms_url", "https://example.com/terms"}}), "不支持的文档"},
      {"terms", with({{"terms_url", "http://example.com/terms"}}), "文档地址须为 HTTPS"},
      {"terms", with({{"terms_url", "https://u:p@example.com/terms"}}), "文档地址须为 HTTPS"},
      {"terms", with({{"terms_url", "::"}}), "文档地址无效"},
      {"terms", with({{"terms_url", 5}}), "未配置文档地址"},
      {"terms", with({{"privacy_url", "https://example.com/p"}}), "未配置文档地址"},
      {"terms", json{{"terms_url", "https://example.com/terms"}}, "未配置文档地址"},
      {"terms", with({{"terms_url", "https://example.com/terms"}}), "当前平台暂不支持打开文档"},
      {"privacy", with({{"privacy_url", "https://example.com/p"}}), "当前平台暂不支持打开文档"},
  };
  for (const auto& c : cases) {
    int fetched = 0;
    auto r = open_policy_document(c.kind, [&]() -> base::Result<json> {
      ++fetched;
      return c.config;
    });
    ASSERT_FALSE(r) << c.kind << " " << c.config.dump();
    EXPECT_EQ(r.error().text, c.text) << c.config.dump();
    EXPECT_EQ(fetched, c.kind == "Terms" ? 0 : 1);
  }
  auto unreachable = open_policy_document("terms", [] { return base::Result<json>(base::fail("服务端连接失败")); });
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text, "服务端连接失败");
}

}  // namespace
}  // namespace op
