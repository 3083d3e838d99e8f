/*
 * Runs the store against real files in temporary folders and the pure helpers on values built in
 * memory. `store` writes through the private store and so encrypts, while `write_raw` puts bytes
 * on disk directly; that is how damaged and plain files get in. Cases build their data with
 * `account` and `line`, whose defaults describe a subscription at the refresh address. User-facing
 * error texts are compared literally, so rewording a constant means changing the expectation here
 * too.
 */
#include "lines/subscriptions.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/private_store.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"

namespace lines {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRefresh = "https://api.example.test/api/client/subscription/refresh";

// The server is fixed; cases differ by name, protocol, port and parameters.
Node line(std::string name, std::string protocol = "ss", std::uint16_t port = 8388, Json parameters = Json::object()) {
  return Node{std::move(name), std::move(protocol), "s.example.com", port, std::move(parameters)};
}

// Belongs to the account unless another url is passed. The time and revision are fixed so that the
// written document can be predicted exactly.
Subscription account(std::string id, std::vector<Entry> entries, std::string url = kRefresh) {
  Subscription s;
  s.id = std::move(id);
  s.name = "账号订阅";
  s.url = std::move(url);
  s.updated_at = 1'700'000'000;
  s.route_revision = 1;
  s.entries = std::move(entries);
  return s;
}

void store(const fs::path& dir, const Subscription& s) {
  // The path given ends in .json, but the file on disk is <id>.enc, the name later cases remove or
  // look for. A failed ASSERT here leaves this helper only, and the calling test goes on.
  ASSERT_TRUE(storage::write_private_cache(dir / (s.id + ".json"), write_subscription(s)));
}

// The stream is flushed and closed when it goes out of scope, so the bytes are on disk on return.
void write_raw(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Gives "ok" for success, so a read that wrongly succeeds fails the comparison with a readable
// text.
std::string error_of(const base::Result<std::vector<Subscription>>& r) { return r ? "ok" : r.error().text; }

TEST(SubscriptionDocument, WritesDeclaredOrderAndReadsBack) {
  Subscription s = account("17", {{"170001", line("香港 01")}});
  s.usage = "10 GB";
  s.airport_rules.rules = {"MATCH,CORVANE"};
  const std::string text = write_subscription(s);
  // Comparing the whole text pins the member order, and that empty members are written out, such
  // as "error":null and "geoip":{}.
  EXPECT_EQ(text,
            R"({"id":"17","name":"账号订阅","url":")" + std::string(kRefresh) +
                R"(","updatedAt":1700000000,"routeRevision":1,"entries":[{"id":"170001","node":{"name":"香港 01",)"
                R"("protocol":"ss","server":"s.example.com","port":8388,"parameters":{}}}],"airportRules":)"
                R"({"rules":["MATCH,CORVANE"],"targets":[],"error":null,"geoip":{}},"usage":"10 GB"})");
  // White space around the object is accepted, while a single trailing letter is not.
  auto back = read_subscription(" \n" + text + "\n ");
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(write_subscription(*back), text);
  EXPECT_FALSE(read_subscription(text + "x"));
}

TEST(SubscriptionDocument, OptionalMembersDefaultAndRequiredOnesAreRequired) {
  // Holds the five required members and one unknown key, `x`.
  auto minimal = read_subscription(R"({"id":"1","name":"n","url":"u","updatedAt":5,"entries":[],"x":[1]})");
  ASSERT_TRUE(minimal) << minimal.error().text;
  EXPECT_EQ(minimal->route_revision, 0u);
  EXPECT_EQ(minimal->airport_rules, AirportRules{});
  EXPECT_FALSE(minimal->usage);

  EXPECT_EQ(read_subscription(R"({"id":"1","name":"n","url":"u","updatedAt":5})").error().text,
            "missing field `entries`");
  // A negative time does not fit the unsigned field, and a numeric id is not converted to a
  // string.
  EXPECT_FALSE(read_subscription(R"({"id":"1","name":"n","url":"u","updatedAt":-5,"entries":[]})"));
  EXPECT_FALSE(read_subscription(R"({"id":1,"name":"n","url":"u","updatedAt":5,"entries":[]})"));
}

TEST(SubscriptionFiles, IdsArePlainDigits) {
  platform::TempDir tmp;
  platform::FakePaths paths(tmp.path());
  // The last one is made of full-width digits, which are not ASCII; "../1" would otherwise lead
  // out of the folder.
  for (const char* bad : {"", "12a", "-1", "1.2", "../1", "１２"}) {
    auto path = subscription_file_path(paths, bad);
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error().text, "订阅 ID 无效");
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "data"));  // checked before the folder is touched
  // The id is text, not a number, so the leading zero stays in the file name.
  auto path = subscription_file_path(paths, "0123");
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, tmp.path() / "data" / "subscriptions" / "0123.json");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "data" / "subscriptions"));
}

TEST(ReadSubscriptions, ReadsInByteOrderOfFileStems) {
  platform::TempDir tmp;
  platform::FakePaths paths(tmp.path());
  EXPECT_EQ(read_subscriptions(paths)->size(), 0u);
  const fs::path dir = *subscriptions_dir(paths);
  // Stored as 9, 10, 100, so the expected 10, 100, 9 can come neither from the order of writing
  // nor from comparing numbers.
  store(dir, account("9", {}));
  store(dir, account("10", {}));
  store(dir, account("100", {}));
  write_raw(dir / "notes.txt", "ignored");
  auto all = read_subscriptions(paths);
  ASSERT_TRUE(all) << all.error().text;
  std::vector<std::string> ids;
  for (const auto& s : *all) ids.push_back(s.id);
  EXPECT_THAT(ids, testing::ElementsAre("10", "100", "9"));
  // Unlike the read through `paths`, this one gets a folder that nobody creates.
  EXPECT_EQ(read_subscriptions_in(tmp.path() / "nowhere")->size(), 0u);
}

TEST(ReadSubscriptions, OneBadFileFailsTheWholeRead) {
  platform::TempDir tmp;
  const fs::path dir = tmp.path();
  store(dir, account("1", {}));
  // Encrypted, but not a subscription.
  ASSERT_TRUE(storage::write_private_cache(dir / "2.json", R"({"id":"2","name":"n","url":"u","updatedAt":1})"));
  // 2.json decrypts but has no `entries`, so it fails at parsing.
  EXPECT_EQ(error_of(read_subscriptions_in(dir)), "订阅数据损坏");
  // Not readable through the store at all.
  write_raw(dir / "3.enc", "QNP1 damaged on disk");
  // File 2 is still corrupt, yet the unreadable text wins: the whole folder is loaded before the
  // first document is parsed.
  EXPECT_EQ(error_of(read_subscriptions_in(dir)), "读取订阅失败");
}

// Clearing the account's lines is the way out of a damaged store: afterwards the store reads
// again and keeps what it could read, and the damaged files are kept aside, not destroyed.
TEST(ClearAccountSubscriptions, RemovesAccountFilesAndSetsDamagedOnesAside) {
  platform::TempDir tmp;
  const fs::path dir = tmp.path();
  base::FakeClock clock;
  // Files 1 and 5 are the account's and must go, 2 has another url and must stay, 3 decrypts to
  // something that is not JSON, and 4 does not decrypt.
  store(dir, account("1", {{"10", line("a")}}));
  store(dir, account("2", {{"20", line("b")}}, "https://other.example/sub"));
  ASSERT_TRUE(storage::write_private_cache(dir / "3.json", "{ not json"));
  write_raw(dir / "4.enc", "QNP1 damaged on disk");
  write_raw(dir / "5.json", write_subscription(account("5", {})));  // plain file of an older version
  ASSERT_EQ(error_of(read_subscriptions_in(dir)), "读取订阅失败");

  auto report = clear_account_subscriptions_in(dir, kRefresh, clock);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_THAT(report->removed, testing::ElementsAre("1", "5"));
  // File 3 was written under its .json name but lies on disk as 3.enc, so that is the name moved.
  // The stamp is the fake clock's starting time.
  EXPECT_THAT(report->set_aside, testing::ElementsAre(dir / "3.enc.damaged-1700000000",
                                                      dir / "4.enc.damaged-1700000000"));
  EXPECT_FALSE(fs::exists(dir / "1.enc"));
  // Neither form of 5 may remain, since the next read would pick up either one.
  EXPECT_FALSE(fs::exists(dir / "5.json"));
  EXPECT_FALSE(fs::exists(dir / "5.enc"));
  EXPECT_TRUE(fs::exists(dir / "4.enc.damaged-1700000000"));

  auto after = read_subscriptions_in(dir);
  ASSERT_TRUE(after) << after.error().text;
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].id, "2");

  // A second damaged file under the same name in the same second does not replace the first.
  write_raw(dir / "4.enc", "QNP1 damaged again");
  // The clock has not moved, so the first choice of name is taken and the counter adds -1.
  report = clear_account_subscriptions_in(dir, kRefresh, clock);
  ASSERT_TRUE(report);
  EXPECT_THAT(report->set_aside, testing::ElementsAre(dir / "4.enc.damaged-1700000000-1"));
}

TEST(ClearAccountSubscriptions, ALostKeySetsEveryFileAside) {
  platform::TempDir tmp;
  const fs::path dir = tmp.path();
  base::FakeClock clock;
  store(dir, account("1", {}));
  store(dir, account("2", {}, "https://other.example/sub"));
  // Without the key no url can be read, so subscription 2 cannot be told from the account's and is
  // set aside as well.
  fs::remove(dir / "proxy-cache.key");
  EXPECT_EQ(error_of(read_subscriptions_in(dir)), "读取订阅失败");
  auto report = clear_account_subscriptions_in(dir, kRefresh, clock);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ(report->set_aside.size(), 2u);
  // The renamed files are no longer listed, so the store reads as empty instead of failing.
  EXPECT_EQ(read_subscriptions_in(dir)->size(), 0u);
  // A missing folder is nothing to clear, and counts as success.
  EXPECT_TRUE(clear_account_subscriptions_in(tmp.path() / "nowhere", kRefresh, clock));
}

TEST(ValidateSubscriptionUrl, HttpsWithHostAndNoCredentials) {
  const std::string kUnsafe = "订阅地址须为 HTTPS，不支持网址中的账号密码";
  struct Case {
    const char* url;
    std::string want;
  };
  const Case cases[] = {
      {kRefresh, "ok"},
      {"https://api.example.test:8443/x?y=1", "ok"},
      {"http://api.example.test/api/client/subscription/refresh", kUnsafe},
      {"https://user@api.example.test/", kUnsafe},
      {"https://:pw@api.example.test/", kUnsafe},
      {"file:///etc/passwd", kUnsafe},
      {"not a url", "订阅地址无效"},
      {"", "订阅地址无效"},
  };
  for (const auto& c : cases) {
    auto url = validate_subscription_url(c.url);
    EXPECT_EQ(url ? std::string("ok") : url.error().text, c.want) << c.url;
  }
  EXPECT_EQ(subscription_refresh_address("https://api.example.test"), kRefresh);
}

TEST(AccountLineEntries, OnlyAccountSubscriptionsAndNoNotices) {
  // Subscription 2 differs from the refresh address by one trailing slash and is left out whole.
  // Entries a and e are dropped by their names, a traffic notice and a bare date, which leaves b
  // and d.
  std::vector<Subscription> all = {
      account("1", {{"a", line("剩余流量：10 GB")}, {"b", line("香港 01")}}),
      account("2", {{"c", line("日本 01")}}, std::string(kRefresh) + "/"),
      account("3", {{"d", line("美国 01")}, {"e", line("2026-01-31")}}),
  };
  std::vector<std::string> ids;
  for (const auto& e : account_line_entries(all, kRefresh)) ids.push_back(e.id);
  EXPECT_THAT(ids, testing::ElementsAre("b", "d"));
  ids.clear();
  for_each_account_line_entry(all, kRefresh, [&](const Entry& e) {
    ids.push_back(e.id);
    // Stopping at b must also keep d, in a later subscription, from being visited.
    return false;
  });
  EXPECT_THAT(ids, testing::ElementsAre("b"));
}

TEST(FindMatchingEntry, ContinuesOldIdsOnce) {
  // The same id in upper and lower case.
  const Json kvr_a{{"kvr_node_id", "8892C689-7E28-48D4-8228-4A0A1EB3A32F"}};
  const Json kvr_b{{"kvr_node_id", "8892c689-7e28-48d4-8228-4a0a1eb3a32f"}};
  // x1, x2 and t1 share a name, but t1 has another protocol. k2 is a vexpath line without the id
  // that such lines are matched by.
  Subscription old = account("1", {{"x1", line("香港")}, {"x2", line("香港")}, {"k1", line("n1", "vexpath", 443, kvr_a)},
                                   {"t1", line("香港", "trojan")}, {"k2", line("n2", "vexpath", 443, Json::object())}});
  std::vector<Entry> placed;
  // Acts as a save would: it takes the matched id or a new one, then records the entry so that the
  // next call sees the old id as taken.
  auto place = [&](const Node& node) -> std::string {
    const Entry* match = find_matching_entry(&old, node, placed);
    std::string id = match ? match->id : "new";
    placed.push_back({id, node});
    return id;
  };
  EXPECT_EQ(place(line("香港")), "x1");
  EXPECT_EQ(place(line("香港", "ss", 9999)), "x2");  // port plays no part
  // x1 and x2 are used up, and t1 does not step in because its protocol differs.
  EXPECT_EQ(place(line("香港")), "new");
  EXPECT_EQ(place(line("renamed", "vexpath", 443, kvr_b)), "k1");  // case of the id ignored
  EXPECT_EQ(place(line("n2", "vexpath", 443, Json::object())), "new");  // no kvr id, no match
  EXPECT_EQ(place(line("香港", "vless")), "new");
  EXPECT_EQ(find_matching_entry(nullptr, line("香港"), {}), nullptr);
}

TEST(SameNodeEntries, OnlyIdenticalLinesAndRules) {
  Subscription old = account("1", {{"a", line("香港", "ss", 1, Json{{"udp", true}})}, {"b", line("日本")}});
  std::vector<Entry> same = old.entries;
  EXPECT_TRUE(same_node_entries(&old, same, old.airport_rules));
  EXPECT_FALSE(same_node_entries(nullptr, same, old.airport_rules));

  auto changed = same;
  changed[0].node.port = 2;
  EXPECT_FALSE(same_node_entries(&old, changed, old.airport_rules));
  changed = same;
  // JSON true and the number 1 are different values, so this counts as a change.
  changed[0].node.parameters["udp"] = 1;
  EXPECT_FALSE(same_node_entries(&old, changed, old.airport_rules));
  changed = same;
  // The same two lines, only swapped.
  std::swap(changed[0], changed[1]);
  EXPECT_FALSE(same_node_entries(&old, changed, old.airport_rules));
  changed.pop_back();
  EXPECT_FALSE(same_node_entries(&old, changed, old.airport_rules));
  AirportRules rules = old.airport_rules;
  rules.error = "GEOIP 数据下载失败";
  EXPECT_FALSE(same_node_entries(&old, same, rules));
}

TEST(SubscriptionStoreCache, DecodesOnlyWhenAFileChangedAndSeesEveryChange) {
  platform::TempDir tmp;
  const fs::path dir = tmp.path() / "subscriptions";
  SubscriptionStoreCache cache;
  // Reads through the cache and returns the ports, which tell one version of a file from another.
  // It uses EXPECT because ASSERT cannot be used in a function that returns a value.
  auto ports = [&]() -> std::vector<std::uint16_t> {
    auto read = cache.read(dir);
    EXPECT_TRUE(read) << read.error().text;
    std::vector<std::uint16_t> out;
    if (read)
      for (const auto& s : **read)
        for (const auto& e : s.entries) out.push_back(e.node.port);
    return out;
  };
  EXPECT_TRUE(ports().empty());  // no folder yet
  fs::create_directories(dir);
  store(dir, account("1", {{"a", line("a", "ss", 1001)}}));
  EXPECT_EQ(ports(), std::vector<std::uint16_t>{1001});
  // Later counts are taken relative to this one, as the reads above have already decoded.
  const auto decoded = cache.decodes();
  EXPECT_EQ(ports(), std::vector<std::uint16_t>{1001});
  EXPECT_EQ(cache.decodes(), decoded);

  // A rewrite of the same size, another file, a removed file: each is seen at the next read.
  store(dir, account("1", {{"a", line("a", "ss", 1002)}}));
  EXPECT_EQ(ports(), std::vector<std::uint16_t>{1002});
  store(dir, account("2", {{"b", line("b", "ss", 2001)}}));
  EXPECT_EQ(ports(), (std::vector<std::uint16_t>{1002, 2001}));
  fs::remove(dir / "1.enc");
  EXPECT_EQ(ports(), std::vector<std::uint16_t>{2001});
  // Three changes, one decode each.
  EXPECT_EQ(cache.decodes(), decoded + 3);

  // A store that no longer opens fails as the plain read does.
  write_raw(dir / storage::kPrivateCacheKeyName, std::string(32, 'k'));
  EXPECT_FALSE(cache.read(dir));
}

TEST(SameAirportRules, GeoipListsCountByTheirNetworksNotTheirStamps) {
  // One list, LAN, with two networks and the stamp 100.
  const AirportRules base{{"GEOIP,LAN,DIRECT", "MATCH,DIRECT"}, {}, std::nullopt,
                          {{"LAN", {{"10.0.0.0/8", "192.168.0.0/16"}, 100}}}};
  AirportRules restamped = base;
  restamped.geoip["LAN"].updated_at = 200;
  EXPECT_TRUE(same_airport_rules(base, restamped));
  AirportRules other_networks = base;
  other_networks.geoip["LAN"].cidrs.pop_back();
  EXPECT_FALSE(same_airport_rules(base, other_networks));
  AirportRules other_code = base;
  // The networks are the same, but under one more code, so the number of lists differs.
  other_code.geoip["CN"] = base.geoip.at("LAN");
  EXPECT_FALSE(same_airport_rules(base, other_code));
  AirportRules other_targets = base;
  other_targets.targets.push_back("节点选择");
  EXPECT_FALSE(same_airport_rules(base, other_targets));
}

TEST(SaveHelpers, FailureTexts) {
  // The first failure is the kernel's fixed refusal and gets the line's name; the next is some
  // other text and is kept without it.
  EXPECT_EQ(describe_validation_error("配置校验失败，请检查线路参数", "香港 01"), "线路“香港 01”校验失败，原订阅保持不变");
  EXPECT_EQ(describe_validation_error("内核启动超时", "香港 01"), "内核启动超时，原订阅保持不变");
  EXPECT_EQ(keep_subscription_error("GEOIP 数据尚未下载，请更新订阅"), "GEOIP 数据尚未下载，请更新订阅，原订阅保持不变");

  // Counts the calls of `validate`: none for a configuration that failed to build, then one for
  // each of the two that were built.
  int tested = 0;
  auto validate = [&](const std::string& config) -> base::Status {
    ++tested;
    return config.empty() ? base::fail("配置校验失败，请检查线路参数") : base::Status{};
  };
  EXPECT_EQ(validate_built_config(base::fail("请填写线路名称、服务器地址及有效端口"), validate).error().text,
            "请填写线路名称、服务器地址及有效端口");
  EXPECT_EQ(tested, 0);
  EXPECT_TRUE(validate_built_config(LineConfig{"{}", "n"}, validate));
  EXPECT_FALSE(validate_built_config(LineConfig{"", "n"}, validate));
  EXPECT_EQ(tested, 2);

  EXPECT_TRUE(is_airport_source(std::string("airport")));
  EXPECT_FALSE(is_airport_source(std::string("client")));
  EXPECT_FALSE(is_airport_source(base::fail("连接策略尚未加载，请稍后重试")));
}

TEST(UnixTimeSeconds, WholeSecondsAndZeroBefore1970) {
  // The 999 milliseconds are cut off, not rounded up.
  base::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999)));
  EXPECT_EQ(unix_time_seconds(clock), 1'700'000'000u);
  clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(unix_time_seconds(clock), 0u);
}

}  // namespace
}  // namespace lines
