#include "app/commands_lines.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "lines/subscriptions.h"
#include "storage/private_store.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"
#include "platform/shell/headless_shell.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kRefresh = "https://api.example.test/api/client/subscription/refresh";

class LinesCommandsTest : public ::testing::Test {
 protected:
  LinesCommandsTest() { register_lines_commands(dispatcher_, deps_); }

  CommandResult call(const std::string& name, json args = json::object()) {
    std::promise<CommandResult> settled;
    auto fut = settled.get_future();
    Invocation inv{name, std::move(args), "main", [&settled](CommandResult r) { settled.set_value(std::move(r)); }};
    if (!dispatcher_.dispatch_command(std::move(inv))) return base::fail(not_found_text(name));
    if (fut.wait_for(10s) != std::future_status::ready) return base::fail("timed out");
    return fut.get();
  }

  void store(const std::string& id, const std::string& document) {
    auto dir = lines::subscriptions_dir(paths_);
    ASSERT_TRUE(dir);
    ASSERT_TRUE(storage::write_private_cache(*dir / (id + ".json"), document));
  }

  platform::TempDir tmp_;
  platform::FakePaths paths_{tmp_.path()};
  lines::CurrentLineSlot current_;
  platform::shell::HeadlessShell shell_;
  base::Runtime runtime_{base::Runtime::Options{.workers = 2, .blocking_threads = 1}};
  LinesCommandDeps deps_{paths_, runtime_, current_, kRefresh};
  Dispatcher dispatcher_{shell_, runtime_};
};

TEST_F(LinesCommandsTest, NodesListAnswersTheAccountLines) {
  auto empty = call("nodes_list");
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(*empty, json::array());

  store("5", std::string(R"({"id":"5","name":"n","url":")") + kRefresh +
                 R"(","updatedAt":1,"entries":[{"id":"51","node":{"name":"香港 01","protocol":"vless",)"
                 R"("server":"s","port":443}}]})");
  current_.set({"50", lines::Node{"旧线路", "trojan", "t", 443, json::object()}});
  auto listed = call("nodes_list");
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(*listed, json::parse(R"([{"id":"50","name":"旧线路","protocol":"trojan","engine":"pelk"},)"
                                 R"({"id":"51","name":"香港 01","protocol":"vless","engine":"pelk"}])"));

  store("6", "[]");
  auto broken = call("nodes_list");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "订阅数据损坏");
}

TEST_F(LinesCommandsTest, ProtocolEnginesAnswersTheCatalogue) {
  auto engines = call("protocol_engines");
  ASSERT_TRUE(engines) << engines.error().text;
  ASSERT_EQ(engines->size(), 33u);
  EXPECT_EQ((*engines)[18], json::parse(R"({"id":"snell","engine":"pelk","conditional":true})"));
}

}  // namespace
}  // namespace app
