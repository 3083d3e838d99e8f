// The GTK shell driven in-process under a virtual display: window operations and hooks from
// another thread, the tray's checks, start at login and the order of the run events.
#include "platform/shell/gtk_shell.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "ui/description/embedded_assets.h"

namespace platform::shell {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path home;
  ui::description::AppDescription description;
  std::unique_ptr<GtkShell> shell;
  std::vector<std::string> events;  // UI thread only until run() returns
  std::mutex mutex;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-gtk-XXXXXX").string();
    home = mkdtemp(tmpl.data());
    description = *ui::description::build_description(ui::description::fixture_assets());
    GtkShellOptions options{home / "data", home / "cache", {}, home / "autostart", "/opt/x/app"};
    auto created = GtkShell::create(
        description, options,
        [](const std::string&, nlohmann::json, const std::string&, CommandReply reply) { reply(nullptr); },
        [](const std::string&) -> base::Status { return base::fail("no links in this test"); });
    EXPECT_TRUE(created.has_value());
    shell = std::move(*created);
  }
  ~Fixture() {
    shell.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  void record(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
};

TEST(GtkShell, WindowOperationsFromAnotherThreadAndTheExitSequence) {
  Fixture f;
  f.shell->on_window_event([&](const std::string& label, WindowEvent event) {
    f.record(label + (event == WindowEvent::kCloseRequested ? ":close" :
                      event == WindowEvent::kDestroyed     ? ":destroyed" : ":focus"));
    return event == WindowEvent::kCloseRequested;  // closing only hides, as the program does
  });
  std::thread driver;
  f.shell->on_run_event([&](RunEvent event, std::optional<int> code) {
    if (event == RunEvent::kReady) {
      f.record("ready");
      driver = std::thread([&] {
        Shell& s = *f.shell;
        EXPECT_TRUE(s.has_window("main"));
        EXPECT_FALSE(s.has_window("nope"));
        EXPECT_EQ(s.window_is_visible("main"), true);
        EXPECT_TRUE(s.window_hide("main").has_value());
        EXPECT_EQ(s.window_is_visible("main"), false);
        EXPECT_TRUE(s.window_center("main").has_value());
        EXPECT_TRUE(s.window_show("main").has_value());
        EXPECT_TRUE(s.window_focus("main").has_value());
        EXPECT_TRUE(s.window_unminimize("main").has_value());
        EXPECT_EQ(s.window_is_visible("main"), true);
        EXPECT_TRUE(s.window_set_title("main", "t").has_value());
        EXPECT_EQ(s.window_show("nope").error().text, "window not found: nope");
        EXPECT_FALSE(s.emit_to("nope", "x", nullptr).has_value());
        EXPECT_TRUE(s.emit("x", {{"a", 1}}).has_value());

        // Tray: the icon must be width x height RGBA; ids are unique and addressable.
        TrayIcon bad;
        bad.rgba.resize(10);
        EXPECT_EQ(s.tray_create({}, bad, "tip").error().text, "invalid tray icon");
        TrayIcon icon;
        icon.rgba.assign(32 * 32 * 4, 0x80);
        std::vector<MenuEntry> menu{
            {MenuEntry::Kind::kItem, "status", "内核未运行", false, false, "", {}},
            {MenuEntry::Kind::kSubmenu, "", "规则模式", true, false, "",
             {{MenuEntry::Kind::kCheck, "route:rule", "规则模式", false, true, "", {}}}},
            {MenuEntry::Kind::kSeparator, "", "", true, false, "", {}},
            {MenuEntry::Kind::kItem, "quit", "退出 岚帆加速器", true, false, "CmdOrCtrl+Q", {}},
            {MenuEntry::Kind::kItem, "odd", "odd", true, false, "Nonsense+Key+", {}},
        };
        EXPECT_TRUE(s.tray_create(menu, icon, "岚帆加速器 · 未连接").has_value());
        EXPECT_FALSE(s.tray_create(menu, icon, "again").has_value());
        EXPECT_TRUE(s.menu_set_text("status", "内核运行中").has_value());
        EXPECT_TRUE(s.menu_set_checked("route:rule", false).has_value());
        EXPECT_FALSE(s.menu_set_checked("status", true).has_value());  // not a check item
        EXPECT_TRUE(s.menu_set_enabled("quit", false).has_value());
        EXPECT_FALSE(s.menu_set_text("missing", "x").has_value());
        EXPECT_TRUE(s.tray_set_tooltip("岚帆加速器 · 已连接").has_value());
        EXPECT_TRUE(s.tray_set_icon(icon).has_value());

        // Start at login writes and removes the desktop entry.
        EXPECT_EQ(s.autostart_is_enabled(), false);
        EXPECT_TRUE(s.autostart_enable().has_value());
        EXPECT_EQ(s.autostart_is_enabled(), true);
        EXPECT_TRUE(fs::exists(f.home / "autostart" / (f.description.identity.identifier + ".desktop")));
        EXPECT_TRUE(s.autostart_disable().has_value());
        EXPECT_EQ(s.autostart_is_enabled(), false);

        s.run_on_ui([&] { f.record("job"); });
        s.request_exit(7);
      });
    } else {
      f.record(event == RunEvent::kExitRequested
                   ? "exit-requested:" + (code ? std::to_string(*code) : std::string("none"))
                   : "exit:" + (code ? std::to_string(*code) : std::string("none")));
    }
    return false;
  });
  f.shell->on_menu([&](const std::string& id) { f.record("menu:" + id); });
  EXPECT_EQ(f.shell->run(), 7);
  driver.join();
  // No menu callback from setting a check mark; the job ran before the exit; the exit was
  // requested with its code and then happened.
  std::vector<std::string> tail(f.events.end() - 3, f.events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"job", "exit-requested:7", "exit:7"}));
  EXPECT_EQ(std::count_if(f.events.begin(), f.events.end(),
                          [](const std::string& e) { return e.rfind("menu:", 0) == 0; }),
            0);
  // Calls after the loop ended fail instead of waiting for it.
  std::thread late([&] { EXPECT_FALSE(f.shell->window_show("main").has_value()); });
  late.join();
}

}  // namespace
}  // namespace platform::shell
