#include "app/notifications.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/desktop_status.h"
#include "app/test_fakes.h"
#include "platform/fakes/system_programs_fake.h"
#include "platform/shell/headless_shell.h"

namespace app {
namespace {

using nlohmann::json;

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A JSON string whose compact text has exactly `bytes` bytes (the quotes included).
json push_of(std::size_t bytes) { return json(std::string(bytes - 2, 'x')); }

TEST(NotificationLimits, OneTextCoversEveryLimit) {
  struct Case {
    const char* what;
    std::string title;
    std::string body;
    json push;
    bool ok;
  } cases[] = {
      {"at the limits", repeat("通", 120), repeat("知", 4096), push_of(32768), true},
      {"empty body, null push", "t", "", nullptr, true},
      {"title too long", repeat("通", 121), "b", nullptr, false},
      {"body too long", "t", repeat("知", 4097), nullptr, false},
      {"blank title", " \t\u3000", "b", nullptr, false},
      {"empty title", "", "b", nullptr, false},
      {"push too long", "t", "b", push_of(32769), false},
      {"push object too long", "t", "b", json{{"k", std::string(32769 - 8, 'x')}}, false},
  };
  for (const auto& c : cases) {
    auto r = check_notification(c.title, c.body, c.push);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().text, "通知内容过长") << c.what;
    }
  }
}

TEST(NotificationSend, ShowsTheTextsAsGivenWhenGranted) {
  platform::shell::HeadlessShell shell;
  NotificationSource source{"com.corvane.app", "岚帆加速器"};
  ASSERT_TRUE(notification_send(shell, source, " 标题 ", " 正文\n", json::object()));
  EXPECT_EQ(shell.notifications(), (std::vector<std::string>{" 标题 \n 正文\n"}));

  // Limits come before the permission.
  shell.set_notification_permission(platform::shell::NotificationPermission::kDenied);
  EXPECT_EQ(notification_send(shell, source, "", "b", nullptr).error().text, "通知内容过长");
  EXPECT_EQ(notification_send(shell, source, "t", "b", nullptr).error().text, "系统通知权限未开启");
  shell.set_notification_permission(platform::shell::NotificationPermission::kPrompt);
  EXPECT_EQ(notification_send(shell, source, "t", "b", nullptr).error().text, "系统通知权限未开启");

  shell.set_notification_permission(platform::shell::NotificationPermission::kGranted);
  shell.set_failure("notify", "no notification daemon");
  EXPECT_EQ(notification_send(shell, source, "t", "b", nullptr).error().text, "no notification daemon");
  EXPECT_EQ(shell.notifications().size(), 1u);
}

TEST(NotificationState, NamesThePermissionAndTheApplication) {
  platform::shell::HeadlessShell shell;
  auto state = notification_state(shell, {"com.corvane.app", "岚帆加速器"});
  EXPECT_EQ(json(notification_state_json(state)).dump(), R"({"appName":"岚帆加速器","status":"granted"})");
  EXPECT_EQ(notification_state_json(state).dump(), R"({"status":"granted","appName":"岚帆加速器"})");

  EXPECT_EQ(notification_state(shell, {"com.corvane.app", std::nullopt}).app_name, "com.corvane.app");
  shell.set_notification_permission(platform::shell::NotificationPermission::kDenied);
  EXPECT_EQ(notification_state(shell, {"com.corvane.app", ""}).status, "denied");
}

TEST(NotificationSettings, TheOpenersExitCodeDecides) {
  platform::FakeSystemPrograms programs;
  ASSERT_TRUE(notification_open_settings(programs));
  ASSERT_EQ(programs.calls.size(), 1u);
  EXPECT_EQ(programs.calls[0].program, "explorer.exe");
  EXPECT_EQ(programs.calls[0].args, (std::vector<std::string>{"ms-settings:notifications"}));
  EXPECT_EQ(programs.calls[0].time_limit, std::chrono::milliseconds(10000));

  struct Case {
    std::optional<std::uint32_t> exit_code;
    bool timed_out;
  } failing[] = {{1u, false}, {std::nullopt, true}, {2147942402u, false}};
  for (const auto& c : failing) {
    programs.results["explorer.exe"] = platform::ProgramResult{c.exit_code, c.timed_out, {}, {}, false};
    auto r = notification_open_settings(programs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "无法打开系统通知设置");
  }

  programs.start_failures["explorer.exe"] = true;
  auto r = notification_open_settings(programs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "cannot start explorer.exe: No such file or directory");
}

TEST(Clipboard, AnyTextGoesToTheClipboardAndOnlyItsFailureIsRefused) {
  platform::shell::HeadlessShell shell;
  for (const std::string& text : {std::string(), std::string(1 << 20, 'a'), std::string("剪贴板\n")}) {
    ASSERT_TRUE(clipboard_write_text(shell, text));
    EXPECT_EQ(shell.clipboard(), text);
  }
  shell.set_failure("clipboard_write_text", "the clipboard is not available");
  auto r = clipboard_write_text(shell, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "复制失败，请重试");
}

TEST(Autostart, AnswersTheComponentOrItsText) {
  platform::shell::HeadlessShell shell;
  EXPECT_EQ(autostart_enabled(shell), false);
  ASSERT_TRUE(shell.autostart_enable());
  EXPECT_EQ(autostart_enabled(shell), true);
  shell.set_failure("autostart_is_enabled", "autostart entry unreadable");
  EXPECT_EQ(autostart_enabled(shell).error().text, "autostart entry unreadable");
}

TEST(DesktopStatus, ReportsTheKernelFileWithoutEverFailing) {
  testing::TempDir tmp;
  const auto kernel = tmp.path() / "pelk.exe";
  auto record = [](const base::Result<std::filesystem::path>& p) { return desktop_status(p).dump(); };

  EXPECT_EQ(record(kernel),
            R"({"version":"3.0.3","platform":"windows","architecture":"x86_64",)"
            R"("cores":[{"id":"pelk","name":"pelk","installed":false,"bytes":0}]})");
  EXPECT_EQ(desktop_status(base::fail("no resources"))["cores"][0]["installed"], false);

  std::ofstream(kernel) << "12345";
  EXPECT_EQ(desktop_status(kernel)["cores"][0]["installed"], true);
  EXPECT_EQ(desktop_status(kernel)["cores"][0]["bytes"], 5u);

  std::filesystem::remove(kernel);
  std::filesystem::create_directory(kernel);
  EXPECT_EQ(desktop_status(kernel)["cores"][0]["installed"], false);
}

}  // namespace
}  // namespace app
