#include "ui/description/permissions.h"

#include <gtest/gtest.h>

namespace ui::description {
namespace {

TEST(Glob, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},           {"main", "main2", false},
      {"support-player-*", "support-player-menu-cached", true},
      {"support-player-*", "support-player-", true},
      {"support-player-*", "support-playe", false},
      {"support-player-*", "xsupport-player-a", false},
      {"*", "", true},                  {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},       {"*-cached", "support-player-menu-cached", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(Permissions, MainAndSupportWindowsGetTheirSetsOnly) {
  const auto sets = window_permission_sets();
  struct Case {
    const char* label;
    const char* grant;
    bool allowed;
  } cases[] = {
      {"main", "window.start_dragging", true},
      {"main", "window.minimize", false},
      {"main", "window.hide", false},
      {"main", "window.toggle_maximize", false},
      {"main", "window.set_title", false},
      {"main", "window.center", false},
      {"main", "window.maximize", true},
      {"main", "webview.create_webview_window", true},
      {"main", "notification.notify", true},
      {"main", "notification.get_active", false},
      {"main", "event.emit_to", true},
      {"main", "app.version", true},
      {"support-player-menu-cached", "window.hide", true},
      {"support-player-prepared", "event.emit_to", true},
      {"support-player-prepared", "webview.create_webview_window", false},
      {"support-player-prepared", "window.minimize", false},
      {"support-player-prepared", "window.set_position", false},
      {"support-player-prepared", "notification.notify", false},
      {"other", "app.version", false},
      {"other", "event.listen", false},
      {"support-playerx", "window.hide", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_shell_command(sets, c.label, true, c.grant).has_value(), c.allowed)
        << c.label << " " << c.grant;
  }
}

TEST(Permissions, PluginCommandsAreRefusedEverywhereAndTheErrorNamesTheCommand) {
  const auto sets = window_permission_sets();
  for (const char* label : {"main", "support-player-a", "other"}) {
    for (const char* grant : {"clipboard.write_text", "clipboard.read_text", "dialog.open",
                              "dialog.save", "autostart.enable", "autostart.is_enabled",
                              "updater.check", "updater.download", "updater.install",
                              "updater.download_and_install"}) {
      const auto status = check_shell_command(sets, label, true, grant);
      ASSERT_FALSE(status.has_value()) << label << " " << grant;
      EXPECT_NE(status.error().text.find(grant), std::string::npos);
    }
  }
}

TEST(Permissions, ForeignOriginGetsNothingEvenFromMain) {
  const auto sets = window_permission_sets();
  EXPECT_FALSE(check_shell_command(sets, "main", false, "app.version").has_value());
  EXPECT_FALSE(check_shell_command(sets, "main", false, "window.show").has_value());
}

TEST(Permissions, DefaultGrantsChangeNoWindow) {
  for (const auto& grant : default_grants()) {
    if (grant.rfind("window.", 0) == 0) {
      EXPECT_TRUE(grant.find("set_") == std::string::npos && grant != "window.close" &&
                  grant != "window.hide" && grant != "window.show")
          << grant;
    }
  }
}

}  // namespace
}  // namespace ui::description
