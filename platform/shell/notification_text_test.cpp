#include "platform/shell/notification_text.h"

#include <gtest/gtest.h>

namespace platform::shell {
namespace {

TEST(NotificationBody, MarkupReadingServersGetTheTextEscaped) {
  const struct {
    std::string_view body;
    std::string escaped;
  } cases[] = {
      {"<a href=\"https://x.example\">点我</a>", "&lt;a href=&quot;https://x.example&quot;&gt;点我&lt;/a&gt;"},
      {"<img src='file:///etc/passwd'/>", "&lt;img src=&apos;file:///etc/passwd&apos;/&gt;"},
      {"AT&T &amp; 客服消息\n第二行", "AT&amp;T &amp;amp; 客服消息\n第二行"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notification_body_for_server(c.body, true), c.escaped) << c.body;
    EXPECT_EQ(notification_body_for_server(c.body, false), c.body) << c.body;
  }
}

}  // namespace
}  // namespace platform::shell
