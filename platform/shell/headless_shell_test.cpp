// The headless shell's answers to the page's own shell commands, and the observer of what the
// backend sends to the front end.
#include "platform/shell/headless_shell.h"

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

}  // namespace
}  // namespace platform::shell
