#include "app/dispatcher.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_registry.h"
#include "app/testing/table_readers.h"
#include "platform/shell/headless_shell.h"

namespace app {

// Puts arbitrary bodies under real names, which the program's registrars cannot do.
struct DispatcherTesting {
  static void set_sync_body(Dispatcher& d, std::string_view name, SyncBody body, const RowReaders& readers = {}) {
    d.set_sync_body(name, std::move(body), readers);
  }
  static void set_async_body(Dispatcher& d, std::string_view name, AsyncBody body, const RowReaders& readers = {}) {
    d.set_async_body(name, std::move(body), readers);
  }
};

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class DispatcherTest : public ::testing::Test {
 protected:
  platform::shell::HeadlessShell shell_;
  base::Runtime runtime_{base::Runtime::Options{.workers = 4, .blocking_threads = 1}};
  Dispatcher dispatcher_{shell_, runtime_};

  CommandResult call(const std::string& name, json args) {
    return call_body(name, std::move(args));
  }
  CommandResult call_body(const std::string& name, ArgumentBody body) {
    std::promise<CommandResult> settled;
    auto fut = settled.get_future();
    Invocation inv{name, std::move(body), "main", [&settled](CommandResult r) { settled.set_value(std::move(r)); }};
    if (!dispatcher_.dispatch_command(std::move(inv))) return base::fail(not_found_text(name));
    if (fut.wait_for(10s) != std::future_status::ready) return base::fail("timed out");
    return fut.get();
  }

  // Replaces `name`'s body with one that answers what it read, as JSON.
  void echo(std::string_view name) {
    const CommandSpec* spec = find_command(name);
    auto describe_call = [](const CommandCall& c) {
      json out = json::object();
      for (const auto& arg : c.spec().args) {
        std::string key(arg.key);
        switch (arg.type) {
          case ArgType::kText:
          case ArgType::kEngine:
          case ArgType::kQuickMode: {
            auto v = c.optional_text(key);
            out[key] = v ? json(*v) : json("<absent>");
            break;
          }
          case ArgType::kFlag: {
            auto v = c.optional_flag(key);
            out[key] = v ? json(*v) : json("<absent>");
            break;
          }
          case ArgType::kU64: {
            auto v = c.optional_u64(key);
            out[key] = v ? json(*v) : json("<absent>");
            break;
          }
          case ArgType::kJson: {
            auto v = c.optional_json(key);
            out[key] = v ? *v : json("<absent>");
            break;
          }
          case ArgType::kRecord: {
            // A record the body can use is one of the type its row names.
            const auto* v = std::get_if<std::any>(&c.value_at(static_cast<std::size_t>(&arg - c.spec().args.begin())));
            const RecordInfo& info = record_info(arg.record);
            out[key] = v == nullptr ? json("<absent>") : v->type() == *info.type ? json(info.name) : json("<other type>");
            break;
          }
        }
      }
      return out;
    };
    const RowReaders& readers = testing::table_readers(*spec);
    if (spec->kind == CommandKind::kSync) {
      DispatcherTesting::set_sync_body(
          dispatcher_, name, [describe_call](const CommandCall& c) -> CommandResult { return describe_call(c); }, readers);
    } else {
      DispatcherTesting::set_async_body(
          dispatcher_, name, [describe_call](CommandCall c) -> base::Task<CommandResult> { co_return describe_call(c); },
          readers);
    }
  }
};

TEST_F(DispatcherTest, ArgumentEdgeCases) {
  struct Case {
    std::string name;
    json args;
    std::optional<json> answer;  // what the body read, when it runs
    std::string error;           // the rejection otherwise
  };
  const std::vector<Case> cases = {
      {"notification_permission", json::object(), std::nullopt,
       "invalid args `request` for command `notification_permission`: command notification_permission "
       "missing required key request"},
      {"notification_permission", {{"request", "yes"}}, std::nullopt,
       "invalid args `request` for command `notification_permission`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"connection_rules_state", {{"nodeId", nullptr}}, json{{"nodeId", "<absent>"}}, ""},
      {"connection_rules_state", json::object(), json{{"nodeId", "<absent>"}}, ""},
      {"connection_rules_state", {{"nodeId", 3}}, std::nullopt,
       "invalid args `nodeId` for command `connection_rules_state`: invalid type: integer `3`, expected a string"},
      {"account_request", {{"action", "advertisements"}},
       json{{"action", "advertisements"}, {"payload", "<absent>"}}, ""},
      {"account_request", {{"action", "login"}, {"payload", {{"a", 1}}}},
       json{{"action", "login"}, {"payload", {{"a", 1}}}}, ""},
      {"core_stop", {{"engine", "pelk"}, {"config", "..."}}, json::object(), ""},
      {"core_stop", json::array({1, 2}), json::object(), ""},
      {"latency_batch_node", {{"batchId", "5"}, {"id", "n"}}, std::nullopt,
       "invalid args `batchId` for command `latency_batch_node`: invalid type: string \"5\", expected u64"},
      {"latency_batch_node", {{"batchId", 5}, {"id", "n"}}, json{{"batchId", 5}, {"id", "n"}}, ""},
      {"latency_batch_node", {{"batchId", -1}, {"id", "n"}}, std::nullopt,
       "invalid args `batchId` for command `latency_batch_node`: invalid value: integer `-1`, expected u64"},
      {"latency_batch_node", {{"batchId", 5.0}, {"id", "n"}}, std::nullopt,
       "invalid args `batchId` for command `latency_batch_node`: invalid type: floating point `5.0`, expected u64"},
      {"latency_batch_node", {{"batchId", 18446744073709551615ull}, {"id", "n"}},
       json{{"batchId", 18446744073709551615ull}, {"id", "n"}}, ""},
      {"latency_batch_node", {{"batchId", nullptr}}, std::nullopt,
       "invalid args `batchId` for command `latency_batch_node`: invalid type: null, expected u64"},
      {"latency_batch_begin", json::object(), json{{"mode", "<absent>"}, {"force", "<absent>"}}, ""},
      {"latency_batch_begin", {{"mode", "quick"}, {"force", true}}, json{{"mode", "quick"}, {"force", true}}, ""},
      {"latency_batch_begin", {{"mode", "full"}}, std::nullopt,
       "invalid args `mode` for command `latency_batch_begin`: unknown variant `full`, expected `quick`"},
      {"core_logs", {{"engine", "sing-box"}}, json{{"engine", "sing-box"}}, ""},
      {"core_logs", {{"engine", "clash"}}, std::nullopt,
       "invalid args `engine` for command `core_logs`: unknown variant `clash`, expected one of `pelk`, "
       "`mihomo`, `sing-box`"},
      {"notification_send", {{"title", "t"}, {"body", "b"}, {"push", nullptr}},
       json{{"title", "t"}, {"body", "b"}, {"push", nullptr}}, ""},
      {"notification_send", {{"title", "t"}, {"body", "b"}}, std::nullopt,
       "invalid args `push` for command `notification_send`: command notification_send missing required key push"},
      // Read in the table's order: the first bad argument is the one reported.
      {"connection_rules_validate", {{"settings", 5}, {"nodeId", 5}, {"source", 5}}, std::nullopt,
       "invalid args `source` for command `connection_rules_validate`: invalid type: integer `5`, expected a string"},
      {"connection_rules_validate", {{"settings", 5}, {"nodeId", 5}, {"source", "x"}}, std::nullopt,
       "invalid args `nodeId` for command `connection_rules_validate`: invalid type: integer `5`, expected a string"},
      {"connection_rules_validate", {{"settings", "x"}, {"source", "x"}}, std::nullopt,
       "invalid args `settings` for command `connection_rules_validate`: invalid type: string \"x\", expected "
       "struct Settings"},
      {"subscription_save", {{"name", "a"}, {"nodes", json::array()}, {"airportRules", nullptr}},
       json{{"id", "<absent>"},
            {"name", "a"},
            {"url", "<absent>"},
            {"nodes", "Nodes"},
            {"airportRules", "<absent>"},
            {"usage", "<absent>"}},
       ""},
      {"subscription_save", {{"name", "a"}, {"nodes", json::array({1})}}, std::nullopt,
       "invalid args `nodes` for command `subscription_save`: invalid type: integer `1`, expected struct Node"},
      // Each record is read by its own type's reader, whichever files registered bodies.
      {"subscription_save",
       {{"name", "a"},
        {"nodes", json::array({{{"name", "n"}, {"protocol", "vless"}, {"server", "h"}, {"port", 1}}})},
        {"airportRules", {{"rules", json::array()}, {"targets", json::array()}}}},
       json{{"id", "<absent>"},
            {"name", "a"},
            {"url", "<absent>"},
            {"nodes", "Nodes"},
            {"airportRules", "AirportRules"},
            {"usage", "<absent>"}},
       ""},
      {"subscription_save", {{"name", "n"}, {"nodes", json::parse(R"([["a","ss","s",70000]])")}}, std::nullopt,
       "invalid args `nodes` for command `subscription_save`: invalid value: integer `70000`, expected u16"},
      {"subscription_save", {{"name", "a"}, {"nodes", json::array()}, {"airportRules", {{"rules", json::array()}}}},
       std::nullopt, "invalid args `airportRules` for command `subscription_save`: missing field `targets`"},
      {"connection_rules_validate", {{"settings", {{"mtu", 1400}}}, {"source", "x"}},
       json{{"source", "x"}, {"nodeId", "<absent>"}, {"settings", "Settings"}}, ""},
      {"client_connection_event", json::array({"tun"}), std::nullopt,
       "invalid args `mode` for command `client_connection_event`: command client_connection_event missing "
       "required key mode"},
  };
  std::set<std::string> echoed;
  for (const auto& c : cases) {
    if (echoed.insert(c.name).second) echo(c.name);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    auto got = call(c.name, c.args);
    if (c.answer) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *c.answer);
    } else {
      ASSERT_FALSE(got.has_value()) << got->dump();
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST_F(DispatcherTest, BytesPayloadIsRefusedByTheFirstReader) {
  echo("support_preview");
  auto got = call_body("support_preview", std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text,
            "invalid args `id` for command `support_preview`: command support_preview expected a value for "
            "key id but the IPC call used a bytes payload");
  EXPECT_EQ(call_body("core_stop", std::vector<std::uint8_t>{1}).error().text,
            not_available_text("core_stop"));
}

TEST_F(DispatcherTest, UnknownNamesAreNotHandledAndDispatchRejectsThem) {
  for (std::string name : {"Shell_sync", "shell_syn", "shell_sync "}) {
    bool settled = false;
    Invocation inv{name, json::object(), "main", [&](CommandResult) { settled = true; }};
    EXPECT_FALSE(dispatcher_.dispatch_command(std::move(inv)));
    EXPECT_FALSE(settled);

    std::promise<CommandResult> p;
    dispatcher_.dispatch(name, json::object(), [&](CommandResult r) { p.set_value(std::move(r)); });
    auto r = p.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Command " + name + " not found");
  }
}

TEST_F(DispatcherTest, PlaceholdersAnswerNotAvailableUntilReplaced) {
  auto before = dispatcher_.placeholders();
  EXPECT_EQ(before.size(), 84u);
  EXPECT_EQ(call("update_check", json::object()).error().text, "command `update_check` is not available in this build");
  EXPECT_EQ(call("maintenance_status", json::object()).error().text, "command `maintenance_status` is not available in this build");
  // Without a body there is nothing to read the arguments for, records included.
  EXPECT_EQ(call("maintenance_proxy_toggle", json::array()).error().text,
            "command `maintenance_proxy_toggle` is not available in this build");
  EXPECT_EQ(call("advanced_save", {{"settings", 5}}).error().text, "command `advanced_save` is not available in this build");

  DispatcherTesting::set_sync_body(dispatcher_, "maintenance_status", [](const CommandCall&) -> CommandResult { return json{{"routeMode", "rule"}}; });
  DispatcherTesting::set_async_body(dispatcher_, "update_check", [](CommandCall) -> base::Task<CommandResult> { co_return json(nullptr); });
  EXPECT_EQ(*call("maintenance_status", json::object()), (json{{"routeMode", "rule"}}));
  EXPECT_EQ(*call("update_check", json::object()), json(nullptr));
  EXPECT_EQ(dispatcher_.placeholders().size(), 82u);

  EXPECT_THROW(DispatcherTesting::set_sync_body(dispatcher_, "update_check", nullptr), std::logic_error);
  EXPECT_THROW(DispatcherTesting::set_sync_body(dispatcher_, "no_such_command", nullptr), std::logic_error);
}

TEST_F(DispatcherTest, BodyErrorsPassUnchangedAndExceptionsBecomeOneText) {
  DispatcherTesting::set_sync_body(dispatcher_, "latency_cancel", [](const CommandCall&) -> CommandResult { return base::fail("请先登录"); });
  DispatcherTesting::set_sync_body(dispatcher_, "maintenance_status", [](const CommandCall&) -> CommandResult { throw std::runtime_error("boom"); });
  DispatcherTesting::set_async_body(dispatcher_, "nodes_list", [](CommandCall) -> base::Task<CommandResult> {
    throw std::runtime_error("boom");
    co_return json(nullptr);
  });
  // Reading an argument the command does not have is a body's fault, caught the same way.
  DispatcherTesting::set_async_body(dispatcher_, "core_stop", [](CommandCall c) -> base::Task<CommandResult> {
    co_return json(c.text("engine"));
  });
  EXPECT_EQ(call("latency_cancel", json::object()).error().text, "请先登录");
  EXPECT_EQ(call("maintenance_status", json::object()).error().text, kCommandInternalErrorText);
  EXPECT_EQ(call("nodes_list", json::object()).error().text, kCommandInternalErrorText);
  EXPECT_EQ(call("core_stop", json::object()).error().text, kCommandInternalErrorText);
}

TEST_F(DispatcherTest, SyncRunsOnTheUiThreadAndAsyncReturnsBeforeReadingArguments) {
  std::atomic<bool> sync_on_ui{false};
  DispatcherTesting::set_sync_body(dispatcher_, "latency_cancel", [&](const CommandCall&) -> CommandResult {
    sync_on_ui = shell_.on_ui_thread();
    return json(nullptr);
  });
  ASSERT_TRUE(call("latency_cancel", json::object()));
  EXPECT_TRUE(sync_on_ui);

  // Hold the only worker so nothing of the async command can have run when dispatch returns.
  base::Runtime one{base::Runtime::Options{.workers = 1, .blocking_threads = 1}};
  Dispatcher dispatcher(shell_, one);
  DispatcherTesting::set_async_body(dispatcher, "node_latency", [](CommandCall c) -> base::Task<CommandResult> {
    co_return json(c.text("id"));
  });
  std::promise<void> release;
  one.spawn([f = release.get_future().share()] { f.wait(); });
  std::promise<CommandResult> settled;
  bool handled = dispatcher.dispatch_command(
      {"node_latency", json::object(), "main", [&](CommandResult r) { settled.set_value(std::move(r)); }});
  EXPECT_TRUE(handled);
  auto fut = settled.get_future();
  EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get().error().text,
            "invalid args `id` for command `node_latency`: command node_latency missing required key id");
}

// A record the program cannot read is the program's fault: the command says so, and its body,
// which reads the record as the type its row names, never runs.
TEST_F(DispatcherTest, ARecordWithoutItsReaderOrReadAsAnotherTypeFailsTheCommandWithAText) {
  const json nodes = json::array({{{"name", "n"}, {"protocol", "vless"}, {"server", "h"}, {"port", 1}}});
  const json args = {{"name", "a"}, {"nodes", nodes}, {"airportRules", {{"rules", json::array()}, {"targets", json::array()}}}};
  // The readers of a row whose records are other types, at the places of subscription_save's.
  RowReaders mismatched{};
  mismatched[3] = &read_record<settings::Settings>;
  mismatched[4] = &read_record<std::vector<lines::Node>>;
  RowReaders rules_mismatched = testing::table_readers(*find_command("subscription_save"));
  rules_mismatched[4] = &read_record<std::vector<lines::Node>>;
  RowReaders rules_missing = testing::table_readers(*find_command("subscription_save"));
  rules_missing[4] = nullptr;
  struct Case {
    const char* what;
    RowReaders readers;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no readers", RowReaders{}, args,
       "internal error: command `subscription_save` has no reader for its record Nodes (argument `nodes`)"},
      // Missing even when the optional record is not sent: the row can never be read in full.
      {"no reader of the optional record", rules_missing, {{"name", "a"}, {"nodes", nodes}},
       "internal error: command `subscription_save` has no reader for its record AirportRules (argument "
       "`airportRules`)"},
      {"another type", mismatched, {{"name", "a"}, {"nodes", json::object()}},
       "internal error: command `subscription_save` read its record Nodes (argument `nodes`) as another type"},
      {"another type for the optional record", rules_mismatched, {{"name", "a"}, {"nodes", nodes}, {"airportRules", nodes}},
       "internal error: command `subscription_save` read its record AirportRules (argument `airportRules`) as "
       "another type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> ran{false};
    DispatcherTesting::set_async_body(dispatcher_, "subscription_save", [&ran](CommandCall invoked) -> base::Task<CommandResult> {
      ran = true;
      co_return json(invoked.record<std::vector<lines::Node>>("nodes")->size());
    }, c.readers);
    auto got = call("subscription_save", c.args);
    ASSERT_FALSE(got) << got->dump();
    EXPECT_EQ(got.error().text, c.error);
    EXPECT_FALSE(ran);
  }
  // A sync command the same way.
  DispatcherTesting::set_sync_body(dispatcher_, "shell_sync", [](const CommandCall&) -> CommandResult { return json(1); });
  EXPECT_EQ(call("shell_sync", {{"state", json::object()}}).error().text,
            "internal error: command `shell_sync` has no reader for its record TraySnapshot (argument `state`)");
}

// Each file registers only its own bodies, and each body gets its records as the types its row
// names, read by those types' readers, whatever else is registered or in which order.
TEST_F(DispatcherTest, EachRegistrarsBodyGetsItsRecordsAsItsRowsTypes) {
  CommandRegistry<Registrar::kLatency> latency(dispatcher_);
  latency.async<"subscription_save">([](auto c) -> base::Task<CommandResult> {
    const auto& nodes = record<std::vector<lines::Node>>(c, "nodes");
    const auto* rules = optional_record<lines::AirportRules>(c, "airportRules");
    json out = {{"nodes", json::array()}, {"targets", rules ? json(rules->targets) : json(nullptr)}};
    for (const auto& node : nodes) out["nodes"].push_back(node.name + ":" + std::to_string(node.port));
    co_return out;
  });
  CommandRegistry<Registrar::kSettings> settings_commands(dispatcher_);
  settings_commands.async<"advanced_save">([](auto c) -> base::Task<CommandResult> {
    const auto& s = record<settings::Settings>(c, "settings");
    co_return json{{"mtu", s.mtu}, {"stack", s.stack}};
  });
  CommandRegistry<Registrar::kShell> shell(dispatcher_);
  shell.sync<"shell_sync">([](const auto& c) -> CommandResult {
    const auto& snapshot = record<TraySnapshot>(c, "state");
    return json{{"name", snapshot.name}, {"running", snapshot.running}};
  });

  const json node = {{"name", "n"}, {"protocol", "vless"}, {"server", "h"}, {"port", 443}};
  EXPECT_EQ(*call("subscription_save", {{"name", "a"}, {"nodes", {node}}, {"airportRules", {{"rules", {"MATCH,x"}}, {"targets", {"x"}}}}}),
            (json{{"nodes", {"n:443"}}, {"targets", {"x"}}}));
  EXPECT_EQ(*call("subscription_save", {{"name", "a"}, {"nodes", json::array()}}),
            (json{{"nodes", json::array()}, {"targets", nullptr}}));
  EXPECT_EQ(*call("advanced_save", {{"settings", {{"mtu", 1400}}}}), (json{{"mtu", 1400}, {"stack", "mips"}}));
  EXPECT_EQ(call("advanced_save", {{"settings", {{"mtu", 1400}, {"colour", "red"}}}}).error().text,
            "invalid args `settings` for command `advanced_save`: unknown field `colour`, expected one of `routeMode`, "
            "`stack`, `mtu`, `ipv6`, `dnsMode`, `dnsServers`, `rules`, `allowLan`, `lanUsername`, `lanPassword`, "
            "`tunnels`");
  EXPECT_EQ(*call("shell_sync", {{"state", {{"name", "x"}, {"routeMode", "rule"}, {"allowRoute", true},
                                            {"allowSystem", true}, {"allowTun", false}, {"running", true}}}}),
            (json{{"name", "x"}, {"running", true}}));
}

TEST_F(DispatcherTest, AsyncCommandsRunTogether) {
  // Each call waits until both have started: they can only finish if they run at once.
  std::atomic<int> started{0};
  DispatcherTesting::set_async_body(dispatcher_, "node_latency", [&](CommandCall c) -> base::Task<CommandResult> {
    started.fetch_add(1);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (started.load() < 2 && std::chrono::steady_clock::now() < deadline) co_await base::sleep_for(1ms);
    co_return json(c.text("id") + (started.load() >= 2 ? " together" : " alone"));
  });
  std::promise<CommandResult> a, b;
  dispatcher_.dispatch("node_latency", {{"id", "a"}}, [&](CommandResult r) { a.set_value(std::move(r)); });
  dispatcher_.dispatch("node_latency", {{"id", "b"}}, [&](CommandResult r) { b.set_value(std::move(r)); });
  EXPECT_EQ(*a.get_future().get(), json("a together"));
  EXPECT_EQ(*b.get_future().get(), json("b together"));
}

TEST_F(DispatcherTest, ReplyDroppedUnsettledRejectsOnce) {
  int calls = 0;
  std::string text;
  {
    Reply reply("core_logs", [&](CommandResult r) {
      ++calls;
      text = r.error().text;
    });
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(text, "command `core_logs` ended without an answer");

  calls = 0;
  {
    Reply reply("core_logs", [&](CommandResult) { ++calls; });
    reply.settle(json(1));
    reply.settle(json(2));
  }
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace app
