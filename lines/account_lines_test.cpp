#include "lines/account_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/private_store.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"

namespace lines {
namespace {

constexpr const char* kAccountRefresh = "https://api.example.test/api/client/subscription/refresh";

Node account_line(std::string name, std::string protocol = "ss") {
  return Node{std::move(name), std::move(protocol), "s.example.com", 8388, Json::object()};
}

Subscription subscription(std::string id, std::vector<Entry> entries, std::string url = kAccountRefresh) {
  Subscription s;
  s.id = std::move(id);
  s.name = "账号订阅";
  s.url = std::move(url);
  s.entries = std::move(entries);
  return s;
}

std::string listing(const base::Result<std::vector<LineSummary>>& lines) {
  if (!lines) return lines.error().text;
  return base::json::dump(write_line_summaries(*lines));
}

TEST(ListAccountLines, SortedByIdWithNoticesKeptAndOtherSubscriptionsLeftOut) {
  std::vector<Subscription> all = {
      subscription("1", {{"9", account_line("香港 01")}, {"10", account_line("剩余流量：1 GB")}}),
      subscription("2", {{"5", account_line("外部")}}, "https://other.example/sub"),
      subscription("3", {{"2", account_line("日本 01", "trojan")}}),
  };
  EXPECT_EQ(listing(list_account_lines(all, kAccountRefresh, std::nullopt)),
            R"([{"id":"10","name":"剩余流量：1 GB","protocol":"ss","engine":"pelk"},)"
            R"({"id":"2","name":"日本 01","protocol":"trojan","engine":"pelk"},)"
            R"({"id":"9","name":"香港 01","protocol":"ss","engine":"pelk"}])");
  EXPECT_EQ(listing(list_account_lines({}, kAccountRefresh, std::nullopt)), "[]");
}

TEST(ListAccountLines, OneUnsupportedLineFailsTheWholeListing) {
  std::vector<Subscription> all = {subscription("1", {{"1", account_line("a")}, {"2", account_line("b", "quic-x")}})};
  EXPECT_EQ(listing(list_account_lines(all, kAccountRefresh, std::nullopt)), "不支持或尚未核验的协议");
  Node snell5 = account_line("c", "snell");
  snell5.parameters["version"] = 5;
  all = {subscription("1", {{"1", snell5}})};
  EXPECT_EQ(listing(list_account_lines(all, kAccountRefresh, std::nullopt)), "pelk 尚不支持此 Snell 版本");
}

TEST(ListAccountLines, TheConnectedLineStaysListedAsConnected) {
  std::vector<Subscription> all = {subscription("1", {{"1", account_line("新名字")}, {"2", account_line("b")}})};
  EXPECT_EQ(listing(list_account_lines(all, kAccountRefresh, CurrentLine{"1", account_line("旧名字")})),
            R"([{"id":"1","name":"旧名字","protocol":"ss","engine":"pelk"},)"
            R"({"id":"2","name":"b","protocol":"ss","engine":"pelk"}])");
  // Gone from the subscription, still listed.
  EXPECT_EQ(listing(list_account_lines(all, kAccountRefresh, CurrentLine{"0", account_line("z", "vless")})),
            R"([{"id":"0","name":"z","protocol":"vless","engine":"pelk"},)"
            R"({"id":"1","name":"新名字","protocol":"ss","engine":"pelk"},)"
            R"({"id":"2","name":"b","protocol":"ss","engine":"pelk"}])");
  EXPECT_EQ(listing(list_account_lines(all, kAccountRefresh, CurrentLine{"0", account_line("z", "nope")})), "不支持或尚未核验的协议");
}

TEST(ListAccountLines, ReadsTheStore) {
  platform::TempDir tmp;
  platform::FakePaths paths(tmp.path());
  CurrentLineSlot current;
  const auto dir = *subscriptions_dir(paths);
  ASSERT_TRUE(storage::write_private_cache(dir / "7.json", write_subscription(subscription("7", {{"70", account_line("a")}}))));
  EXPECT_EQ(listing(list_account_lines(paths, kAccountRefresh, current)),
            R"([{"id":"70","name":"a","protocol":"ss","engine":"pelk"}])");
  current.set({"71", account_line("b")});
  EXPECT_EQ(list_account_lines(paths, kAccountRefresh, current)->size(), 2u);
  ASSERT_TRUE(storage::write_private_cache(dir / "8.json", "[]"));
  EXPECT_EQ(listing(list_account_lines(paths, kAccountRefresh, current)), "订阅数据损坏");
}

}  // namespace
}  // namespace lines
