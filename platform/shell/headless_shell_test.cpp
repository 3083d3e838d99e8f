// The headless shell's answers to the page's own shell commands, and the observer of what the
// backend sends to the front end.
#include "platform/shell/headless_shell.h"

#include <tuple>
#include <variant>

#include <gtest/gtest.h>

namespace platform::shell {
namespace {

using nlohmann::json;

TEST(HeadlessShellCommands, EventsReachTheObserverAndEveryOneIsKept) {
  HeadlessShell shell({kMainWindow, "support-menu"});
  std::vector<std::string> seen;
  shell.on_emitted([&seen](const HeadlessShell::Emitted& e) { seen.push_back(e.target + "|" + e.event + "|" + e.payload.dump()); });

  ASSERT_TRUE(shell.emit("corvane-tray-action", "dashboard"));
  ASSERT_TRUE(shell.shell_command("main", "event.emit", {{"event", "support-menu-ping"}, {"payload", {{"n", 1}}}}));
  ASSERT_TRUE(shell.shell_command("main", "event.emit_to", {{"target", "support-menu"}, {"event", "support-menu-open"}}));
  // To a window that does not exist: dropped, as the desktop shell drops it.
  auto dropped = shell.shell_command("main", "event.emit_to", {{"target", "gone"}, {"event", "x"}});
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->is_null());
  EXPECT_EQ(seen, (std::vector<std::string>{"|corvane-tray-action|\"dashboard\"", "|support-menu-ping|{\"n\":1}",
                                            "support-menu|support-menu-open|null"}));
  EXPECT_EQ(shell.emitted().size(), 3u);

  auto missing = shell.shell_command("main", "event.emit", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "missing text argument `event`");
}

TEST(HeadlessShellCommands, WindowsAndNotificationsAnswerFromTheShellsState) {
  HeadlessShell shell({kMainWindow, "support-menu"});
  struct Step {
    std::string caller;
    std::string grant;
    json args;
    json answer;
  } steps[] = {
      {"main", "window.show", json::object(), nullptr},
      {"main", "window.is_visible", json::object(), true},
      {"main", "window.toggle_maximize", json::object(), nullptr},
      {"main", "window.is_maximized", json::object(), true},
      {"support-menu", "window.is_visible", json::object(), false},
      {"support-menu", "window.show", {{"label", "main"}}, nullptr},
      {"main", "window.set_title", {{"title", "岚帆"}}, nullptr},
      {"main", "window.title", json::object(), "岚帆"},
      {"main", "window.get_all_windows", json::object(), json::array({"main", "support-menu"})},
      {"main", "notification.is_permission_granted", json::object(), true},
      {"main", "notification.notify", {{"title", "标题"}, {"body", "内容"}}, nullptr},
  };
  for (const auto& step : steps) {
    auto answer = shell.shell_command(step.caller, step.grant, step.args);
    ASSERT_TRUE(answer) << step.grant << ": " << answer.error().text;
    EXPECT_EQ(*answer, step.answer) << step.grant;
  }
  EXPECT_EQ(shell.notifications(), std::vector<std::string>{"标题\n内容"});

  for (auto [grant, text] : {std::pair{"window.show", "window `gone` not found"},
                             std::pair{"clipboard.write_text", "shell command `clipboard.write_text` is not available"}}) {
    auto refused = shell.shell_command("main", grant, {{"label", "gone"}});
    ASSERT_FALSE(refused) << grant;
    EXPECT_EQ(refused.error().text, text);
  }

  shell.shell_command("support-menu", "window.close", json::object());
  EXPECT_FALSE(shell.has_window("support-menu"));
}

// The router every shell shares: what it answers from the facets, and which of its refusals
// come before the command is even looked at.
TEST(PageRouter, AnswersFromTheFacetsAndRefusesWhatItDoesNotKnow) {
  HeadlessShell shell({kMainWindow}, {"3.0.3", "岚帆加速器", "com.example.client"});
  struct Step {
    std::string grant;
    json args;
    std::variant<json, std::string> answer;  // a value, or the error text
  } steps[] = {
      {"app.version", json::object(), json("3.0.3")},
      {"app.name", json::object(), json("岚帆加速器")},
      {"app.identifier", json::object(), json("com.example.client")},
      {"app.exit", json::object(), std::string("shell command `app.exit` is not available")},
      {"webview.create_webview_window", {{"label", "about"}, {"x", 10}, {"y", 20}, {"width", 300}}, json(nullptr)},
      {"webview.create_webview_window", {{"label", "about"}}, std::string("a window with label `about` already exists")},
      {"webview.create_webview_window", {{"label", ""}}, std::string("a window needs a label")},
      {"webview.create_webview_window", json::object(), std::string("missing text argument `label`")},
      {"webview.get_all_webviews", json::object(), json::array({"about", "main"})},
      // Page windows get the product name unless they bring a title.
      {"window.title", {{"label", "about"}}, json("岚帆加速器")},
      {"window.outer_position", {{"label", "about"}}, json({{"x", 10}, {"y", 20}})},
      {"window.set_size", {{"label", "about"}, {"width", 0}, {"height", 250}}, json(nullptr)},
      {"window.inner_size", {{"label", "about"}}, json({{"width", 1}, {"height", 250}})},
      {"window.set_fullscreen", {{"fullscreen", true}}, json(nullptr)},
      {"window.is_fullscreen", json::object(), json(true)},
      {"window.set_decorations", {{"decorations", false}}, json(nullptr)},
      {"window.is_decorated", json::object(), json(false)},
      {"window.is_closable", json::object(), json(true)},
      {"window.scale_factor", json::object(), json(1)},
      {"window.current_monitor", json::object(), json(nullptr)},
      {"window.available_monitors", json::object(), json::array()},
      {"window.cursor_position", json::object(), json({{"x", 0}, {"y", 0}})},
      {"window.set_title", json::object(), std::string("missing text argument `title`")},
      // A missing window is the answer to any window command, known or not.
      {"window.no_such_command", {{"label", "gone"}}, std::string("window `gone` not found")},
      {"window.no_such_command", json::object(), std::string("shell command `window.no_such_command` is not available")},
      {"webview.show", json::object(), std::string("shell command `webview.show` is not available")},
      {"event.listen", json::object(), json(nullptr)},
      {"event.broadcast", json::object(), std::string("missing text argument `event`")},
      {"event.broadcast", {{"event", "x"}}, std::string("shell command `event.broadcast` is not available")},
      {"notification.register_listener", json::object(), json(nullptr)},
      {"notification.notify", {{"title", "标题"}, {"extra", {{"open", "dashboard"}}}}, json(nullptr)},
      {"notification.notify", {{"body", "内容"}}, std::string("missing text argument `title`")},
  };
  for (const auto& step : steps) {
    auto answer = shell.shell_command("main", step.grant, step.args);
    if (const auto* value = std::get_if<json>(&step.answer)) {
      ASSERT_TRUE(answer) << step.grant << ": " << answer.error().text;
      EXPECT_EQ(*answer, *value) << step.grant << " " << step.args.dump();
    } else {
      ASSERT_FALSE(answer) << step.grant << " answered " << answer->dump();
      EXPECT_EQ(answer.error().text, std::get<std::string>(step.answer)) << step.grant;
    }
  }
  EXPECT_EQ(shell.window("about")->visible, true);
  EXPECT_EQ(shell.notifications(), std::vector<std::string>{"标题\n"});
  using Click = std::pair<std::string, json>;
  EXPECT_EQ(shell.notification_clicks(), (std::vector<Click>{{"main", {{"open", "dashboard"}}}}));
}

TEST(PageRouter, PermissionAnswersFollowTheShell) {
  HeadlessShell shell;
  for (auto [permission, granted, answer] : {std::tuple{NotificationPermission::kGranted, true, "granted"},
                                             std::tuple{NotificationPermission::kDenied, false, "denied"},
                                             std::tuple{NotificationPermission::kPrompt, false, "default"}}) {
    shell.set_notification_permission(permission);
    EXPECT_EQ(shell.shell_command("main", "notification.is_permission_granted", json::object()), json(granted));
    EXPECT_EQ(shell.shell_command("main", "notification.request_permission", json::object()), json(answer));
  }
  shell.set_failure("notify", "通知服务不可用");
  auto failed = shell.shell_command("main", "notification.notify", {{"title", "t"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "通知服务不可用");
  EXPECT_TRUE(shell.notifications().empty());
}

// A page cannot open a window onto another origin.
TEST(PageRouter, PageWindowsStayOnTheApplicationsOrigin) {
  HeadlessShell shell;
  auto refused = shell.shell_command("main", "webview.create_webview_window",
                                     {{"label", "away"}, {"url", "https://example.com/"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "window address `https://example.com/` is not a page of this application");
  EXPECT_FALSE(shell.has_window("away"));
}

TEST(HeadlessShellAutostart, AStoreTakesOverFromTheInMemoryFlag) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.autostart_enable());
  EXPECT_EQ(shell.autostart_is_enabled(), true);

  bool stored = false;
  std::vector<bool> writes;
  shell.use_autostart_store({[&stored]() -> base::Result<bool> { return stored; },
                             [&](bool enabled) -> base::Status {
                               if (enabled && writes.size() > 1) return base::fail("disk full");
                               writes.push_back(enabled);
                               stored = enabled;
                               return {};
                             }});
  EXPECT_EQ(shell.autostart_is_enabled(), false);  // the store answers, not the earlier flag
  ASSERT_TRUE(shell.autostart_enable());
  ASSERT_TRUE(shell.autostart_disable());
  EXPECT_EQ(writes, (std::vector<bool>{true, false}));
  auto failed = shell.autostart_enable();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "disk full");
  EXPECT_EQ(shell.autostart_is_enabled(), false);

  EXPECT_THROW(shell.use_autostart_store({nullptr, [](bool) -> base::Status { return {}; }}), std::logic_error);
}

// The support chat's windows: made hidden, transparent, on top and out of the task bar, placed on
// the monitor the page was told about, and their end announced to the windows that remain.
TEST(PageRouter, SupportWindowsAreMadeAsAskedAndTheirEndIsAnnounced) {
  HeadlessShell shell;
  shell.set_monitors({Monitor{"left", 0, 0, 1280, 720, 1}, Monitor{"right", 1280, 0, 1280, 720, 2}});
  const json made = {{"label", "support-player-prepared"}, {"url", "index.html?player=video&warm=1"},
                     {"x", 1280}, {"y", 0}, {"width", 1280}, {"height", 720}, {"visible", false},
                     {"focus", false}, {"decorations", false}, {"resizable", false},
                     {"alwaysOnTop", true}, {"skipTaskbar", true}, {"transparent", true},
                     {"fullscreen", false}, {"backgroundColor", "#00000000"}};
  ASSERT_TRUE(shell.shell_command("main", "webview.create_webview_window", made));
  const auto window = shell.window("support-player-prepared");
  ASSERT_TRUE(window && window->created);
  EXPECT_FALSE(window->visible);
  EXPECT_FALSE(window->created->focus);
  EXPECT_TRUE(window->created->focusable);
  EXPECT_TRUE(window->created->transparent);
  EXPECT_TRUE(window->created->always_on_top);
  EXPECT_TRUE(window->created->skip_taskbar);
  EXPECT_FALSE(window->created->resizable);
  EXPECT_FALSE(window->created->fullscreen);

  // The page is told device pixels.
  EXPECT_EQ(*shell.shell_command("support-player-prepared", "window.current_monitor", json::object()),
            json({{"name", "right"}, {"position", {{"x", 2560}, {"y", 0}}},
                  {"size", {{"width", 2560}, {"height", 1440}}}, {"scaleFactor", 2}}));
  EXPECT_EQ((*shell.shell_command("main", "window.current_monitor", json::object()))["name"], "left");

  ASSERT_TRUE(shell.shell_command("main", "window.set_position",
                                  {{"label", "support-player-prepared"}, {"x", 1300}, {"y", 40}}));
  EXPECT_EQ(shell.window("support-player-prepared")->x, 1300);

  ASSERT_TRUE(shell.shell_command("support-player-prepared", "window.close", json::object()));
  EXPECT_FALSE(shell.window("support-player-prepared"));
  const auto emitted = shell.emitted();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back().event, kWindowDestroyedEvent);
  EXPECT_EQ(emitted.back().target, "");
  EXPECT_EQ(emitted.back().payload, json({{"label", "support-player-prepared"}}));
}

// A component's group that answers `ping` with its channel's id after one message on it, and
// counts the windows it was told are gone.
class EchoGroup final : public CommandGroup {
 public:
  bool serve(GroupCall call, CommandReply& reply) override {
    if (call.command != "ping") return false;
    auto channel = call.channel("onEvent");
    if (!channel) {
      reply(std::unexpected(channel.error()));
      return true;
    }
    (void)(*channel)->send(R"({"b":1,"a":2})");
    reply(json((*channel)->id()));
    return true;
  }
  void release_window(const std::string& label) override { released.push_back(label); }
  std::vector<std::string> released;
};

TEST(HeadlessShellCommandGroups, AGrantedCallReachesItsGroupWhoseChannelSpeaksToTheCallerAlone) {
  HeadlessShell shell({kMainWindow, "support-player-a", "other"});
  auto group = std::make_shared<EchoGroup>();
  shell.command_groups().add("echo", group);
  std::vector<ui::description::PermissionSet> sets = {{"test", {"support-player-*"}, {"echo.ping", "echo.pong"}}};
  const auto call = [&](const std::string& window, const std::string& grant, json args) {
    std::optional<base::Result<json>> answer;
    shell.page_command(sets, window, grant, std::move(args), [&answer](base::Result<json> r) { answer = std::move(r); });
    return answer.value_or(base::fail("no answer"));
  };

  EXPECT_EQ(call("support-player-a", "echo.ping", {{"onEvent", 4294967295u}}), json(4294967295u));
  const auto sent = shell.emitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "support-player-a");
  EXPECT_EQ(sent[0].event, kChannelEvent);
  // The message reaches the page as the component wrote it, key order and all.
  EXPECT_EQ(sent[0].payload, json({{"id", 4294967295u}, {"message", R"({"b":1,"a":2})"}}));

  const struct {
    const char* window;
    const char* grant;
    json args;
    std::string text;
  } refusals[] = {
      {"other", "echo.ping", {{"onEvent", 1}}, "echo.ping not allowed on window \"other\""},
      {"main", "echo.ping", {{"onEvent", 1}}, "echo.ping not allowed on window \"main\""},
      {"support-player-a", "echo.ping", {{"onEvent", 4294967296u}},
       "invalid args `onEvent` for command `ping`: invalid value: integer `4294967296`, expected u32"},
      {"support-player-a", "echo.ping", {{"onEvent", "1"}},
       "invalid args `onEvent` for command `ping`: invalid type: string \"1\", expected u32"},
      // Granted, but the group has no such command: the shell's own router answers.
      {"support-player-a", "echo.pong", json::object(), "shell command `echo.pong` is not available"},
  };
  for (const auto& r : refusals) {
    auto refused = call(r.window, r.grant, r.args);
    ASSERT_FALSE(refused) << r.window << " " << r.grant;
    EXPECT_EQ(refused.error().text, r.text);
  }
  EXPECT_EQ(shell.emitted().size(), 1u);

  // A window that is gone is told to every group; a close the hook prevents is not.
  shell.on_window_event([](const std::string& label, WindowEvent event) {
    return event == WindowEvent::kCloseRequested && label == kMainWindow;
  });
  ASSERT_TRUE(shell.window_close(kMainWindow));
  ASSERT_TRUE(shell.window_close("support-player-a"));
  EXPECT_EQ(group->released, std::vector<std::string>{"support-player-a"});
}

}  // namespace
}  // namespace platform::shell
