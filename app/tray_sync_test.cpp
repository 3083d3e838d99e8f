#include "app/tray_sync.h"

#include <gtest/gtest.h>

#include "app/tray_test_support.h"

namespace app {
namespace {

using nlohmann::json;
using testing::TrayHarness;

json full_snapshot() {
  return json{{"name", "岚帆加速器"},  {"icon", nullptr},      {"language", "zh"},  {"routeMode", "rule"},
              {"connectionMode", "system"}, {"busy", false},    {"allowRoute", true}, {"allowSystem", true},
              {"allowTun", true},           {"running", false}};
}

json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}

json without(json base, const std::string& key) {
  base.erase(key);
  return base;
}

TEST(TraySnapshotReader, ReadsDefaultsAndRefusesWhatTheRecordDoesNotAllow) {
  auto full = read_tray_snapshot(full_snapshot());
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->name, "岚帆加速器");
  EXPECT_FALSE(full->icon);
  EXPECT_EQ(full->connection_mode, "system");

  auto minimal = read_tray_snapshot(without(without(without(full_snapshot(), "language"), "busy"), "connectionMode"));
  ASSERT_TRUE(minimal) << minimal.error().text;
  EXPECT_EQ(minimal->language, "");
  EXPECT_EQ(minimal->connection_mode, "");
  EXPECT_FALSE(minimal->busy);
  EXPECT_FALSE(minimal->system_proxy_enabled);

  auto flags = read_tray_snapshot(with(with(full_snapshot(), "systemProxyEnabled", nullptr), "tunEnabled", true));
  ASSERT_TRUE(flags);
  EXPECT_FALSE(flags->system_proxy_enabled);
  EXPECT_EQ(flags->tun_enabled, true);

  struct Case {
    json value;
    const char* error;
  } cases[] = {
      {without(full_snapshot(), "name"), "missing field `name`"},
      {without(full_snapshot(), "routeMode"), "missing field `routeMode`"},
      {without(full_snapshot(), "allowRoute"), "missing field `allowRoute`"},
      {without(full_snapshot(), "allowSystem"), "missing field `allowSystem`"},
      {without(full_snapshot(), "allowTun"), "missing field `allowTun`"},
      {without(full_snapshot(), "running"), "missing field `running`"},
      {with(full_snapshot(), "busy", nullptr), "invalid type: null, expected a boolean"},
      {with(full_snapshot(), "running", "true"), "invalid type: string \"true\", expected a boolean"},
      {with(full_snapshot(), "language", nullptr), "invalid type: null, expected a string"},
      {with(full_snapshot(), "icon", json::array({1, 256})), "invalid value: integer `256`, expected u8"},
      {with(full_snapshot(), "icon", json::array({-1})), "invalid value: integer `-1`, expected u8"},
      {with(full_snapshot(), "icon", "png"), "invalid type: string \"png\", expected a sequence"},
      {json("state"), "invalid type: string \"state\", expected struct TraySnapshot"},
  };
  for (const auto& c : cases) {
    auto r = read_tray_snapshot(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error().text, c.error) << c.value.dump();
  }
}

TEST(TrayAppName, BlankLongOrControlNamesAreRefused) {
  std::string forty_han;
  for (int i = 0; i < 40; ++i) forty_han += "帆";
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"岚帆加速器", true},
      {" 岚帆 ", true},
      {forty_han, true},  // 120 bytes, 40 characters
      {forty_han + "帆", false},
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {"", false},
      {"   ", false},
      {"\u3000\t", false},
      {"a\nb", false},
      {"a\u0085b", false},  // NEL
      {std::string("a\x7f", 2), false},
      {std::string("a\0b", 3), false},
      {"a\xff", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto r = check_app_name(c.name);
    EXPECT_EQ(static_cast<bool>(r), c.valid) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().text, "应用名称无效");
    }
  }
}

TEST(TrayConnectionFlags, ExplicitFlagsWinOverTheConnectionMode) {
  struct Case {
    const char* mode;
    std::optional<bool> system;
    std::optional<bool> tun;
    ConnectionFlags expected;
  } cases[] = {
      {"tun", false, std::nullopt, {false, true}},
      {"system", std::nullopt, std::nullopt, {true, false}},
      {"system", false, std::nullopt, {false, false}},
      {"", true, true, {true, true}},
      {"System", std::nullopt, std::nullopt, {false, false}},
  };
  for (const auto& c : cases) {
    TraySnapshot s;
    s.connection_mode = c.mode;
    s.system_proxy_enabled = c.system;
    s.tun_enabled = c.tun;
    EXPECT_EQ(resolve_connection_flags(s), c.expected) << c.mode;
  }
}

class ShellSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto items = build_tray(h_.ctx, TrayOptions{"岚帆加速器", std::nullopt});
    ASSERT_TRUE(items) << items.error().text;
  }
  base::Status sync(const json& value) {
    auto snapshot = read_tray_snapshot(value);
    if (!snapshot) return base::fail(snapshot.error().text);
    return shell_sync(h_.shell, h_.state.get<TrayState>(), *snapshot);
  }

  TrayHarness h_;
};

TEST_F(ShellSyncTest, RelabelsTheMenuInTheChosenLanguage) {
  struct Case {
    const char* language;
    std::vector<std::pair<std::string, std::string>> texts;
    const char* tooltip;
  } cases[] = {
      {"en",
       {{"quit", "Quit 岚帆加速器"}, {"menu:route", "Routing mode"}, {"menu:proxy", "Proxy"},
        {"dashboard", "Dashboard"}, {"refresh-routes", "Refresh servers"}, {"nodes", "Choose a server"},
        {"proxy", "Proxy settings"}, {"stop", "Disconnect"}, {"route:rule", "Rule-based"},
        {"route:global", "Global proxy"}, {"route:direct", "Direct connection"}, {"mode:system", "System proxy"},
        {"mode:tun", "TUN mode"}},
       "岚帆加速器 · Not connected"},
      {"ru",
       {{"quit", "Выйти из 岚帆加速器"}, {"menu:route", "Режим маршрутизации"}, {"menu:proxy", "Прокси"},
        {"dashboard", "Панель управления"}, {"refresh-routes", "Обновить серверы"}, {"nodes", "Выбрать сервер"},
        {"proxy", "Настройки прокси"}, {"stop", "Отключиться"}, {"route:rule", "По правилам"},
        {"route:global", "Весь трафик через прокси"}, {"route:direct", "Прямое соединение"},
        {"mode:system", "Системный прокси"}, {"mode:tun", "Режим TUN"}},
       "岚帆加速器 · Не подключено"},
      {"en-US",
       {{"quit", "退出 岚帆加速器"}, {"menu:route", "规则模式"}, {"menu:proxy", "代理"}, {"dashboard", "仪表盘"},
        {"refresh-routes", "刷新线路"}, {"nodes", "选择线路"}, {"proxy", "代理设置"}, {"stop", "断开连接"},
        {"route:rule", "规则模式"}, {"route:global", "全局代理"}, {"route:direct", "全局直连"},
        {"mode:system", "系统代理"}, {"mode:tun", "TUN 模式"}},
       "岚帆加速器 · 未连接"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sync(with(full_snapshot(), "language", c.language))) << c.language;
    for (const auto& [id, text] : c.texts) EXPECT_EQ(h_.text(id), text) << c.language << " " << id;
    EXPECT_EQ(h_.shell.tray_tooltip(), c.tooltip);
    EXPECT_EQ(h_.state.get<TrayState>().ui_language(), c.language);
  }
  // The status line is the status monitor's.
  EXPECT_EQ(h_.text("status"), "内核未运行");
}

TEST_F(ShellSyncTest, ChecksAndAvailabilityFollowTheSnapshot) {
  struct Case {
    const char* what;
    json snapshot;
    std::vector<bool> routes_checked;  // rule, global, direct
    bool routes_enabled;
    bool system_checked, system_enabled, tun_checked, tun_enabled;
  } cases[] = {
      {"plain", full_snapshot(), {true, false, false}, true, true, true, false, true},
      {"global", with(full_snapshot(), "routeMode", "global"), {false, true, false}, true, true, true, false, true},
      {"case differs", with(full_snapshot(), "routeMode", "Rule"), {false, false, false}, true, true, true, false, true},
      {"busy", with(full_snapshot(), "busy", true), {true, false, false}, true, true, false, false, false},
      {"route locked", with(full_snapshot(), "allowRoute", false), {true, false, false}, false, true, true, false, true},
      {"busy and locked", with(with(full_snapshot(), "busy", true), "allowRoute", false), {true, false, false},
       false, true, false, false, false},
      {"tun on, not allowed", with(with(full_snapshot(), "connectionMode", "tun"), "allowTun", false),
       {true, false, false}, true, false, true, true, true},
      {"nothing allowed", with(with(with(full_snapshot(), "connectionMode", ""), "allowSystem", false), "allowTun", false),
       {true, false, false}, true, false, false, false, false},
      {"flag overrides mode", with(full_snapshot(), "systemProxyEnabled", false), {true, false, false}, true, false,
       true, false, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sync(c.snapshot)) << c.what;
    const char* routes[] = {"route:rule", "route:global", "route:direct"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(h_.checked(routes[i]), c.routes_checked[i]) << c.what << " " << routes[i];
      EXPECT_EQ(h_.enabled(routes[i]), c.routes_enabled) << c.what << " " << routes[i];
    }
    EXPECT_EQ(h_.checked("mode:system"), c.system_checked) << c.what;
    EXPECT_EQ(h_.enabled("mode:system"), c.system_enabled) << c.what;
    EXPECT_EQ(h_.checked("mode:tun"), c.tun_checked) << c.what;
    EXPECT_EQ(h_.enabled("mode:tun"), c.tun_enabled) << c.what;
  }
}

TEST_F(ShellSyncTest, TheNameIsUsedAsGivenInTheMenuTooltipAndTitle) {
  ASSERT_TRUE(sync(with(with(full_snapshot(), "name", " Sail "), "running", true)));
  EXPECT_EQ(h_.text("quit"), "退出  Sail ");
  EXPECT_EQ(h_.shell.tray_tooltip(), " Sail  · 已连接");
  EXPECT_EQ(h_.shell.window("main")->title, " Sail ");
  EXPECT_EQ(h_.state.get<TrayState>().app_name(), " Sail ");
}

TEST_F(ShellSyncTest, AnInvalidNameChangesNothing) {
  auto r = sync(with(with(full_snapshot(), "name", "a\nb"), "language", "en"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "应用名称无效");
  EXPECT_EQ(h_.text("quit"), "退出 岚帆加速器");
  EXPECT_EQ(h_.state.get<TrayState>().app_name(), "岚帆加速器");
  EXPECT_EQ(h_.state.get<TrayState>().ui_language(), "");
}

TEST_F(ShellSyncTest, TheIconMustHoldExactly4096ValuesAndIsCheckedAfterTheMenu) {
  std::vector<std::uint8_t> icon(4096, 7);
  ASSERT_TRUE(sync(with(full_snapshot(), "icon", icon)));
  EXPECT_EQ(h_.shell.tray_icon()->rgba, icon);

  // null leaves the icon as it is.
  ASSERT_TRUE(sync(with(full_snapshot(), "icon", nullptr)));
  EXPECT_EQ(h_.shell.tray_icon()->rgba, icon);

  for (std::size_t count : {4095u, 4097u, 0u}) {
    auto r = sync(with(with(with(full_snapshot(), "icon", std::vector<std::uint8_t>(count, 1)), "language", "en"),
                       "running", true));
    ASSERT_FALSE(r) << count;
    EXPECT_EQ(r.error().text, "托盘图标无效");
    EXPECT_EQ(h_.text("quit"), "Quit 岚帆加速器");  // the menu was updated first
    EXPECT_EQ(h_.shell.tray_icon()->rgba, icon);
    EXPECT_EQ(h_.shell.tray_tooltip(), "岚帆加速器 · 未连接");  // not reached
  }

  h_.shell.set_failure("tray_set_icon", "icon rejected");
  auto r = sync(with(full_snapshot(), "icon", icon));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "icon rejected");
}

TEST_F(ShellSyncTest, WithoutATrayIconTheIconAndTooltipAreSkipped) {
  h_.state.get<TrayState>().icon_created.store(false);
  ASSERT_TRUE(sync(with(with(full_snapshot(), "icon", std::vector<std::uint8_t>(3, 0)), "running", true)));
  EXPECT_EQ(h_.shell.tray_tooltip(), "岚帆加速器 · 未连接");
  EXPECT_EQ(h_.shell.window("main")->title, "岚帆加速器");
}

TEST_F(ShellSyncTest, AMenuFailureEndsTheCallButBestEffortStepsDoNot) {
  h_.shell.set_failure("menu_set_text", "menu is gone");
  auto r = sync(with(full_snapshot(), "name", "Sail"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "menu is gone");
  EXPECT_EQ(h_.state.get<TrayState>().app_name(), "Sail");
  EXPECT_EQ(h_.shell.window("main")->title, "");

  h_.shell.set_failure("menu_set_text", std::nullopt);
  h_.shell.set_failure("menu_set_checked", "no checks");
  h_.shell.set_failure("tray_set_tooltip", "no tooltip");
  h_.shell.set_failure("window_set_title", "no title");
  EXPECT_TRUE(sync(with(full_snapshot(), "name", "Sail")));
  EXPECT_EQ(h_.text("quit"), "退出 Sail");
}

TEST(ShellWindowAction, WorksOnlyTheMainWindow) {
  platform::shell::HeadlessShell shell({"main", "support-player-prepared"});
  ASSERT_TRUE(shell.window_show("main"));

  EXPECT_EQ(shell_window_action(shell, "main", "maximize"), true);
  EXPECT_EQ(shell_window_action(shell, "main", "maximize"), false);
  EXPECT_EQ(shell_window_action(shell, "main", "maximize"), true);
  EXPECT_EQ(shell_window_action(shell, "main", "state"), true);

  // Closing hides the window, which keeps its maximised state.
  EXPECT_EQ(shell_window_action(shell, "main", "close"), true);
  EXPECT_FALSE(shell.window("main")->visible);

  EXPECT_EQ(shell_window_action(shell, "main", "minimize"), true);
  EXPECT_TRUE(shell.window("main")->minimized);

  for (const char* action : {"Close", "restore", ""}) {
    auto r = shell_window_action(shell, "main", action);
    ASSERT_FALSE(r) << action;
    EXPECT_EQ(r.error().text, "不支持的窗口操作");
  }
  for (const char* action : {"close", "bogus"}) {
    auto r = shell_window_action(shell, "support-player-prepared", action);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "只允许控制主窗口");
  }
  EXPECT_FALSE(shell.window("support-player-prepared")->visible);

  // A window failure is answered with the shell's own text.
  platform::shell::HeadlessShell windowless(std::vector<std::string>{});
  auto missing = shell_window_action(windowless, "main", "state");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "window `main` not found");
}

}  // namespace
}  // namespace app
