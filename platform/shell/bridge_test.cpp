/*
 * Checks the bridge's text-level contract: which addresses count as the application's own, how a
 * request's path and body become a command with arguments, how a result becomes a status and body,
 * and how page events queue up. The parsing and answering cases call free functions on literal
 * input and share no state. The PageEvents cases each build their own queue, push into it and
 * parse what take() returns, so the steps inside them depend on the written order.
 */
#include "platform/shell/bridge.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace platform::shell {
namespace {

TEST(Bridge, AppOriginIsExactlyOurSchemeAndHost) {
  struct Case {
    const char* uri;
    bool app;
  } cases[] = {
      {"corvane://localhost", true},
      {"corvane://localhost/", true},
      {"corvane://localhost/index.html?supportMenu=1", true},
      {"corvane://localhost?x", true},
      {"corvane://localhost.evil.test/", false},
      {"corvane://localhostx/", false},
      {"corvane://other/", false},
      {"https://localhost/", false},
      {"http://ipc.localhost/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_origin_uri(c.uri), c.app) << c.uri;
}

// A relative page is completed to the application's origin with exactly one slash, whether or not
// it began with one, and an address already on that origin comes back unchanged.
TEST(Bridge, WindowPagesStayOnTheAppOrigin) {
  EXPECT_EQ(*app_page_uri("index.html?player=video"), "corvane://localhost/index.html?player=video");
  EXPECT_EQ(*app_page_uri("/index.html"), "corvane://localhost/index.html");
  EXPECT_EQ(*app_page_uri("corvane://localhost/index.html"), "corvane://localhost/index.html");
  EXPECT_EQ(*app_page_uri(""), "corvane://localhost/");
  // "//evil.test/x" and the backslash form look like paths, but a browser can read them as naming
  // another host, so they are refused rather than appended to the origin.
  for (const char* foreign : {"https://evil.test/", "//evil.test/x", "javascript:alert(1)",
                              "file:///etc/passwd", "corvane://other/", "\\\\evil\\x"}) {
    EXPECT_FALSE(app_page_uri(foreign).has_value()) << foreign;
  }
}

TEST(Bridge, RequestsNameTheCommandInThePathAndArgumentsInTheBody) {
  // The query belongs neither to the command nor to its arguments: "ignored=1" shows up in
  // neither.
  auto r = parse_ipc_request("ipc://localhost/node_connect?ignored=1", R"({"id":"a","tun":true})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->command, "node_connect");
  EXPECT_EQ(r->args, (nlohmann::json{{"id", "a"}, {"tun", true}}));

  // An empty body and a literal null both become an empty object, so a command without arguments
  // still receives something it can look keys up in.
  auto empty = parse_ipc_request("ipc://localhost/desktop_status", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->args, nlohmann::json::object());
  EXPECT_EQ(parse_ipc_request("ipc://localhost/x", "null")->args, nlohmann::json::object());
  EXPECT_EQ(parse_ipc_request("ipc://localhost/shell.window.show", "{}")->command,
            "shell.window.show");
  // The path is percent-decoded before it is used as a name: %5F is the underscore.
  EXPECT_EQ(parse_ipc_request("ipc://localhost/a%5Fb", "{}")->command, "a_b");

  EXPECT_FALSE(parse_ipc_request("ipc://localhost/", "{}").has_value());
  auto bad = parse_ipc_request("ipc://localhost/echo", "{not json");
  ASSERT_FALSE(bad.has_value());
  // The error names the command, so a page with several calls under way can tell which one had the
  // bad body.
  EXPECT_NE(bad.error().text.find("echo"), std::string::npos);
}

TEST(Bridge, ArgumentsNestedDeeperThanTheJsonLimitAreRefusedBeforeAnyoneWalksThem) {
  // Wraps the number 1 in the given count of brackets: two levels give [[1]] for arrays and
  // {"a":{"a":1}} for objects.
  auto nested = [](int levels, char open, char close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open == '{' ? std::string("{\"a\":") : std::string(1, open);
    text += "1";
    text += std::string(static_cast<std::size_t>(levels), close);
    return text;
  };
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    // Both sides of the boundary are tried for arrays and for objects: kMaxDepth levels pass, and
    // a single level more is refused with a text that states the limit.
    auto at = parse_ipc_request("ipc://localhost/notification_send", nested(base::json::kMaxDepth, open, close));
    EXPECT_TRUE(at.has_value()) << at.error().text;
    auto over = parse_ipc_request("ipc://localhost/notification_send", nested(base::json::kMaxDepth + 1, open, close));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().text, "invalid arguments for command `notification_send`: nested deeper than 128 levels");
  }
  // What killed the client: the page's argument tens of thousands of levels deep.
  auto deep = parse_ipc_request("ipc://localhost/account_request", nested(80'000, '[', ']'));
  EXPECT_FALSE(deep.has_value());
}

TEST(Bridge, AnswersCarryTheValueOrTheErrorTextUnchanged) {
  const auto ok = ipc_answer(nlohmann::json{{"running", false}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(ok.body, R"({"running":false})");
  const auto null_answer = ipc_answer(nlohmann::json());
  // A default-constructed value is JSON null, so a command with nothing to return still sends a
  // body that parses.
  EXPECT_EQ(null_answer.body, "null");
  // The error text goes out as plain text without JSON quoting; the status, 400 against 200, tells
  // the page which of the two it holds.
  const auto failed = ipc_answer(base::fail("客户端正在退出，已取消启动"));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "客户端正在退出，已取消启动");
}

TEST(Bridge, ShellCommandsAreRecognisedByPrefix) {
  EXPECT_EQ(shell_grant("shell.window.start_dragging"), "window.start_dragging");
  EXPECT_EQ(shell_grant("node_connect"), std::nullopt);
  // The dot is part of the prefix, so a name that merely starts with "shell" is not a shell
  // command.
  EXPECT_EQ(shell_grant("shellx.window.show"), std::nullopt);
}

TEST(Bridge, IdentityScriptEmbedsTheLabelAsAnInertLiteral) {
  const std::string identity = identity_script("support-player-\"x");
  // The quote inside the label must arrive escaped, or it would end the string literal and the
  // rest of the label would be read as script.
  EXPECT_NE(identity.find(R"("support-player-\"x")"), std::string::npos);
}

TEST(PageEvents, AnswersEveryQueuedEventInOrderAsData) {
  PageEvents events;
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(events.take(), "[]");
  // push() returns how many events were dropped, here none. The quote, the U+2028 separator and
  // the closing script tag must survive the round trip unchanged, because events travel as JSON
  // data and not as script text.
  EXPECT_EQ(events.push("update-progress\");alert(1);//", nlohmann::json{{"text", "a\u2028b</script>"}}), 0u);
  EXPECT_EQ(events.push("system-proxy-released", nullptr), 0u);
  // Neither byte is valid UTF-8. Each one becomes U+FFFD, so one bad text does not cost the page
  // the other queued events.
  EXPECT_EQ(events.push("bad-text", std::string("\xff\xfe")), 0u);
  EXPECT_FALSE(events.empty());
  const auto answer = nlohmann::json::parse(events.take());
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0]["event"], "update-progress\");alert(1);//");
  EXPECT_EQ(answer[0]["payload"]["text"], "a\u2028b</script>");
  EXPECT_EQ(answer[1], (nlohmann::json{{"event", "system-proxy-released"}, {"payload", nullptr}}));
  EXPECT_EQ(answer[2]["payload"], "\xef\xbf\xbd\xef\xbf\xbd");  // replaced, not refused
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(events.take(), "[]");
}

TEST(PageEvents, TheOldestMakeRoomOnceTheLimitWouldBePassed) {
  // The limit is measured in serialized bytes: this event takes 25, so the queue holds 75. Three
  // events fit exactly, which also shows that the commas and brackets of the final array are not
  // counted.
  const std::string one = nlohmann::json{{"event", "e"}, {"payload", 1}}.dump();
  PageEvents events(3 * one.size());
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(events.push("e", i), 0u);  // exactly at the limit
  // A fourth event would make 100 bytes, so event 1 is dropped and 2, 3 and 4 remain.
  EXPECT_EQ(events.push("e", 4), 1u);                                 // one event over it
  auto answer = nlohmann::json::parse(events.take());
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0]["payload"], 2);
  EXPECT_EQ(answer[2]["payload"], 4);
  // An event larger than the whole limit is dropped alone, and what was queued stays.
  EXPECT_EQ(events.push("e", 5), 0u);
  // The payload's 75 characters alone fill the limit before the event's other text is added. The
  // returned 1 counts the new event itself, and event 5 is not sacrificed for it.
  EXPECT_EQ(events.push("e", std::string(3 * one.size(), 'x')), 1u);
  answer = nlohmann::json::parse(events.take());
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["payload"], 5);
}

}  // namespace
}  // namespace platform::shell
