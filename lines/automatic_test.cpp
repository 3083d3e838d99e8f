#include "lines/automatic.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "lines/constants.h"
#include "lines/native_entries.h"
#include "operator/constants.h"

namespace lines {
namespace {

using base::json::Json;

Node http(std::string name, std::uint16_t port, Json params = Json::object()) {
  return Node{std::move(name), "http", "127.0.0.1", port, std::move(params)};
}

struct Store {
  std::string refresh = subscription_refresh_address(op::kDefaultApiOrigin);
  std::vector<Subscription> subs;
  explicit Store(std::vector<Entry> entries) {
    Subscription account;
    account.id = "2";
    account.url = refresh;
    account.entries = std::move(entries);
    Subscription other;
    other.id = "3";
    other.url = "https://elsewhere.example/sub";
    other.entries = {Entry{"x9", http("foreign", 9)}};
    subs = {other, account};
  }
};

TEST(AutomaticSelection, UrlTestGroupOverUsableLinesNamedByEntryId) {
  Node snell5{"snell", "snell", "127.0.0.1", 1, Json{{"psk", "k"}, {"version", 5}}};
  Store store({Entry{"a", http("same", 1)}, Entry{"n", http("剩余流量：1GB", 1)}, Entry{"s", snell5},
               Entry{"b", http("same", 2)}});
  AutomaticMembers members;
  auto built = build_connect_config(store.subs, store.refresh, "automatic", members);
  ASSERT_TRUE(built) << built.error().text;
  EXPECT_EQ(built->id, "a");
  auto doc = Json::parse(built->config);
  EXPECT_EQ(built->config, doc.dump());  // compact
  EXPECT_EQ(doc["proxies"].size(), 2u);
  EXPECT_EQ(doc["proxies"][0]["name"], "a");
  EXPECT_EQ(doc["proxies"][1]["name"], "b");
  EXPECT_EQ(doc["proxies"][1]["port"], 2);
  EXPECT_EQ(doc["proxy-groups"], Json::parse(R"([{"expected-status":"204","interval":300,"lazy":true,"name":"CORVANE",)"
                                             R"("proxies":["a","b"],"tolerance":50,"type":"url-test",)"
                                             R"("url":"https://cp.cloudflare.com/generate_204"}])"));
  EXPECT_EQ(doc["mixed-port"], 18888);
  // The member list holds every entry that is not a notice, refused protocols included.
  std::vector<std::string> ids;
  for (const auto& e : members.get()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "s", "b"}));
}

TEST(AutomaticSelection, FailuresAndLookups) {
  AutomaticMembers members;
  Store notices({Entry{"n", http("到期：2027-01-01", 1)}});
  EXPECT_EQ(build_connect_config(notices.subs, notices.refresh, "automatic", members).error().text,
            kNoAutomaticLinesText);
  Store blank({Entry{"a", http("ok", 1)}, Entry{"b", Node{"no server", "http", "", 2, Json::object()}}});
  EXPECT_EQ(build_connect_config(blank.subs, blank.refresh, "automatic", members).error().text, kLineFieldsInvalidText);
  EXPECT_TRUE(members.get().empty());  // failed builds leave the list

  EXPECT_EQ(find_account_line(notices.subs, notices.refresh, "n")->name, "到期：2027-01-01");
  auto missing = find_account_line(notices.subs, notices.refresh, "x9");
  EXPECT_EQ(missing.error().text, kLineMissingText);
  EXPECT_TRUE(is_line_missing_error(missing.error()));
  // The same words without the kind (another subsystem's text) are not a missing line.
  EXPECT_FALSE(is_line_missing_error(base::Error(std::string(kLineMissingText))));
  EXPECT_FALSE(is_line_missing_error(
      build_connect_config(blank.subs, blank.refresh, "automatic", members).error()));
}

TEST(CompanionLines, ChosenFirstThenOthersInIdOrderLeavingForeignReferencesOut) {
  Store store({Entry{"c", http("C", 3)}, Entry{"a", http("A", 1)},
               Entry{"ca", http("CA", 4, Json{{"tls", true}, {"ca", "/etc/ca.pem"}})},
               Entry{"ws", Node{"WS", "vmess", "127.0.0.1", 5,
                                Json{{"uuid", "9d5b3c9e-3c1a-4b8e-9f4e-0d5d7e6b2a11"}, {"network", "ws"}, {"ws-opts", {{"path", "/ws"}}}}}},
               Entry{"b", http("B", 2)}, Entry{"n", http("剩余流量：1GB", 9)}});
  auto single = build_line_config(http("B", 2));
  ASSERT_TRUE(single);
  auto text = add_account_lines(single->text, "b", store.subs, store.refresh);
  ASSERT_TRUE(text) << text.error().text;
  auto doc = Json::parse(*text);
  std::vector<std::string> names;
  for (const auto& p : doc["proxies"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "ws"}));
  EXPECT_EQ(doc["proxy-groups"], Json::parse(R"([{"name":"CORVANE","proxies":["b","a","c","ws"],"type":"select"}])"));
  EXPECT_EQ(doc["rules"], Json::parse(R"(["MATCH,CORVANE"])"));

  EXPECT_EQ(*add_account_lines("{}", "automatic", store.subs, store.refresh), "{}");
  EXPECT_EQ(add_account_lines("{}", "b", store.subs, store.refresh).error().text, kLineWithoutOutboundText);
  EXPECT_EQ(add_account_lines("nope", "b", store.subs, store.refresh).error().text, kLineConfigInvalidText);

  // Past 512 KiB the chosen line goes alone.
  std::vector<Entry> many;
  for (int i = 0; i < 9000; ++i) many.push_back(Entry{"l" + std::to_string(i), http("line " + std::to_string(i), 1000)});
  Store big(many);
  EXPECT_EQ(*add_account_lines(single->text, "b", big.subs, big.refresh), single->text);
}

TEST(CompanionLines, SelfContainedProxies) {
  struct Case {
    Json value;
    bool want;
  };
  const Case cases[] = {
      {Json{{"name", "a"}, {"tls", {{"sni", "x"}}}}, true},
      {Json{{"ws-opts", {{"path", "/ws"}}}}, true},
      {Json{{"ws-opts", {{"path", "ws"}}}}, false},
      {Json{{"ws-opts", {{"path", "/a\x01"}}}}, false},
      {Json{{"http-opts", {{"path", {"/a", "/b"}}}}}, true},
      {Json{{"http-opts", {{"path", Json::array()}}}}, false},
      {Json{{"path", "/top"}}, false},
      {Json{{"plugin", "shadow-tls"}}, false},
      {Json{{"x", {{{"dialer-proxy", "other"}}}}}, false},
      {Json{{"list", {Json{{"certificate", ""}}}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_self_contained_proxy(c.value), c.want) << c.value.dump();
}

TEST(AutomaticPreparation, TheNativeLineWithTheSmallestRecentDelay) {
  auto native = [](std::string kvr) {
    return Node{"KVR " + kvr, std::string(kVexpathProtocol), "kvr.example", 443, Json{{"kvr_node_id", kvr}}};
  };
  using Delays = std::map<std::string, std::uint16_t, std::less<>>;
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    Delays recent;
    std::optional<std::string> prepared;  // the kvr id, or nothing
  };
  const std::vector<Case> cases = {
      {"no recent results: the first line", {{"a", native("a")}, {"b", native("b")}}, {}, "a"},
      {"the smallest delay wins", {{"a", native("a")}, {"b", native("b")}, {"c", native("c")}},
       {{"a", 300}, {"b", 120}, {"c", 180}}, "b"},
      {"a tested line beats untested ones", {{"a", native("a")}, {"b", native("b")}}, {{"b", 9999}}, "b"},
      {"equal delays: the earlier line", {{"a", native("a")}, {"b", native("b")}}, {{"a", 50}, {"b", 50}}, "a"},
      {"a line that is not native: nothing", {{"a", native("a")}, {"h", http("h", 1)}}, {{"a", 10}}, std::nullopt},
      {"no lines: nothing", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Store store(c.entries);
    auto lookup = [&c](std::string_view id) -> std::optional<std::uint16_t> {
      auto it = c.recent.find(id);
      if (it == c.recent.end()) return std::nullopt;
      return it->second;
    };
    auto chosen = automatic_line_to_prepare(store.subs, store.refresh, lookup);
    if (!c.prepared) {
      EXPECT_FALSE(chosen) << c.what;
    } else {
      ASSERT_TRUE(chosen) << c.what;
      EXPECT_EQ(chosen->parameters["kvr_node_id"], *c.prepared) << c.what;
    }
  }
}

}  // namespace
}  // namespace lines

namespace lines {
namespace {

Json native_proxy(std::string name) { return Json{{"name", std::move(name)}, {"type", "vexpath"}, {"vexpath", {{"node_id", "x"}}}}; }
Json http_proxy(std::string name) { return Json{{"name", std::move(name)}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", 1}}; }

// A native line that cannot be prepared leaves the other lines alone when it is only a companion
// (it leaves `proxies` and every group), and fails the connection when it is the chosen line or
// when a group is left without members.
TEST(NativeEntries, AnUnpreparedCompanionIsDroppedTheChosenOneFails) {
  Json select = {{"proxies", {http_proxy("a"), native_proxy("n"), http_proxy("b")}},
                 {"proxy-groups", {{{"name", "CORVANE"}, {"type", "select"}, {"proxies", {"a", "b", "n"}}}}}};
  NoNativeLineEntries none;
  Json filled = select;
  auto status = none.fill(filled, {});
  ASSERT_TRUE(status) << status.error().text;
  Json expected = {{"proxies", {http_proxy("a"), http_proxy("b")}},
                   {"proxy-groups", {{{"name", "CORVANE"}, {"type", "select"}, {"proxies", {"a", "b"}}}}}};
  EXPECT_EQ(filled, expected);

  Json chosen = select;
  chosen["proxy-groups"][0]["proxies"] = {"n", "a", "b"};
  EXPECT_EQ(none.fill(chosen, {}).error().text, kNativeLinesUnavailableText);

  Json automatic = {{"proxies", {native_proxy("n"), http_proxy("a")}},
                    {"proxy-groups", {{{"name", "CORVANE"}, {"type", "url-test"}, {"proxies", {"n", "a"}}}}}};
  filled = automatic;
  status = none.fill(filled, {});
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(filled["proxy-groups"][0]["proxies"], Json({"a"}));
  automatic["proxies"] = {native_proxy("n")};
  automatic["proxy-groups"][0]["proxies"] = {"n"};
  EXPECT_EQ(none.fill(automatic, {}).error().text, kNoLinesLeftText);

  // Without native lines the configuration passes unchanged.
  Json plain = {{"proxies", {http_proxy("a")}},
                {"proxy-groups", {{{"name", "CORVANE"}, {"type", "select"}, {"proxies", {"a"}}}}}};
  filled = plain;
  ASSERT_TRUE(none.fill(filled, {}));
  EXPECT_EQ(filled, plain);
}

}  // namespace
}  // namespace lines
