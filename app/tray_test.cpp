#include "app/tray.h"

#include <gtest/gtest.h>

#include "app/tray_icon.h"
#include "app/tray_test_support.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using platform::shell::MenuEntry;
using Kind = platform::shell::MenuEntry::Kind;
using testing::eventually;
using testing::TrayHarness;

class TrayTest : public ::testing::Test {
 protected:
  TrayItems build(std::optional<std::string> product_name = "岚帆加速器") {
    auto items = build_tray(h_.ctx, TrayOptions{std::move(product_name), std::nullopt});
    EXPECT_TRUE(items) << items.error().text;
    return items ? *items : TrayItems{};
  }

  TrayHarness h_;
};

TEST(TrayLanguage, PicksEnglishAndRussianOnlyForTheExactCodes) {
  struct Case {
    const char* language;
    const char* expected;
  } cases[] = {
      {"en", "Quit"}, {"ru", "Выйти из"}, {"", "退出"},   {"zh", "退出"},
      {"en-US", "退出"}, {"EN", "退出"},   {"RU", "退出"}, {" en", "退出"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_language_text(c.language, tray_label::kQuit), c.expected) << c.language;
  }
}

TEST_F(TrayTest, BuildsTheMenuWithItsInitialTextsAndStates) {
  auto items = build();
  EXPECT_EQ(items.status.id(), "status");
  EXPECT_EQ(items.stop.id(), "stop");

  // Top to bottom; submenus by their titles.
  auto menu = h_.shell.tray_menu();
  std::vector<std::string> layout;
  for (const auto& e : menu) layout.push_back(e.kind == Kind::kSeparator ? "-" : e.id);
  EXPECT_EQ(layout, (std::vector<std::string>{"status", "-", "dashboard", "-", "refresh-routes", "menu:route",
                                              "menu:proxy", "-", "mode:system", "mode:tun", "-", "quit"}));
  auto children = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : menu) {
      if (e.id != id) continue;
      for (const auto& c : e.children) out.push_back(c.id);
    }
    return out;
  };
  EXPECT_EQ(children("menu:route"), (std::vector<std::string>{"route:rule", "route:global", "route:direct"}));
  EXPECT_EQ(children("menu:proxy"), (std::vector<std::string>{"nodes", "proxy", "stop"}));

  struct Expect {
    const char* id;
    Kind kind;
    const char* text;
    bool enabled;
    bool checked;
  } expected[] = {
      {"status", Kind::kItem, "内核未运行", false, false},
      {"dashboard", Kind::kItem, "仪表盘", true, false},
      {"stop", Kind::kItem, "断开连接", false, false},
      {"quit", Kind::kItem, "退出 岚帆加速器", true, false},
      {"route:rule", Kind::kCheck, "规则模式", false, true},
      {"route:global", Kind::kCheck, "全局代理", false, false},
      {"route:direct", Kind::kCheck, "全局直连", false, false},
      {"refresh-routes", Kind::kItem, "刷新线路", true, false},
      {"nodes", Kind::kItem, "选择线路", true, false},
      {"proxy", Kind::kItem, "代理设置", true, false},
      {"mode:system", Kind::kCheck, "系统代理", false, true},
      {"mode:tun", Kind::kCheck, "TUN 模式", false, false},
      {"menu:route", Kind::kSubmenu, "规则模式", true, false},
      {"menu:proxy", Kind::kSubmenu, "代理", true, false},
  };
  for (const auto& e : expected) {
    auto item = h_.shell.menu_item(e.id);
    ASSERT_TRUE(item) << e.id;
    EXPECT_EQ(item->kind, e.kind) << e.id;
    EXPECT_EQ(item->text, e.text) << e.id;
    EXPECT_EQ(item->enabled, e.enabled) << e.id;
    EXPECT_EQ(item->checked, e.checked) << e.id;
  }
  EXPECT_EQ(h_.shell.menu_item("quit")->accelerator, "CmdOrCtrl+Q");
  EXPECT_EQ(h_.shell.tray_tooltip(), "岚帆加速器 · 未连接");
  EXPECT_EQ(h_.shell.tray_icon()->rgba.size(), 4096u);

  auto& tray = h_.state.get<TrayState>();
  EXPECT_EQ(tray.app_name(), "岚帆加速器");
  EXPECT_EQ(tray.ui_language(), "");
  EXPECT_TRUE(tray.icon_created.load());
  std::vector<std::string> labeled;
  for (const auto& l : tray.labeled_items) labeled.push_back(l.item.id());
  EXPECT_EQ(labeled, (std::vector<std::string>{"dashboard", "refresh-routes", "nodes", "proxy", "stop"}));
  std::vector<std::string> routes;
  for (const auto& r : tray.route_items) routes.push_back(r.mode + "=" + r.item.id());
  EXPECT_EQ(routes, (std::vector<std::string>{"rule=route:rule", "global=route:global", "direct=route:direct"}));
}

TEST_F(TrayTest, WithoutAProductNameTheClientIsCalledClient) {
  build(std::nullopt);
  EXPECT_EQ(h_.text("quit"), "退出 客户端");
  EXPECT_EQ(h_.shell.tray_tooltip(), "客户端 · 未连接");
  EXPECT_EQ(h_.state.get<TrayState>().app_name(), "客户端");
}

TEST_F(TrayTest, AFailureToCreateTheTrayIsReported) {
  h_.shell.set_failure("tray_create", "no tray host");
  auto items = build_tray(h_.ctx, TrayOptions{});
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().text, "no tray host");
  EXPECT_FALSE(h_.state.get<TrayState>().icon_created.load());
}

TEST_F(TrayTest, ChoosingAnItemShowsTheWindowThenTellsTheFrontEnd) {
  build();
  const char* ids[] = {"dashboard",    "refresh-routes", "nodes",       "proxy",   "route:rule",
                       "route:global", "route:direct",   "mode:system", "mode:tun"};
  for (const char* id : ids) {
    ASSERT_TRUE(h_.shell.window_hide("main"));
    ASSERT_TRUE(h_.shell.window_minimize("main"));
    h_.shell.choose_menu(id);
    auto w = h_.shell.window("main");
    EXPECT_TRUE(w->visible && w->focused && !w->minimized) << id;
    auto events = h_.events("corvane-tray-action");
    ASSERT_FALSE(events.empty()) << id;
    EXPECT_EQ(events.back().payload, nlohmann::json(id));
    EXPECT_EQ(events.back().target, "");
  }
  EXPECT_EQ(h_.events("corvane-tray-action").size(), std::size(ids));
  // Hidden and not maximised each time: centred each time.
  EXPECT_EQ(h_.shell.window("main")->centered, static_cast<int>(std::size(ids)));
}

TEST_F(TrayTest, TheIconAndTheShowIdBringTheWindowForwardWithoutAnEvent) {
  build();
  for (const char* id : {"", "show"}) {
    ASSERT_TRUE(h_.shell.window_hide("main"));
    h_.shell.choose_menu(id);
    EXPECT_TRUE(h_.shell.window("main")->visible) << id;
  }
  EXPECT_TRUE(h_.shell.emitted().empty());
}

TEST_F(TrayTest, AMaximisedWindowStaysMaximisedAndIsNotCentred) {
  build();
  ASSERT_TRUE(h_.shell.window_maximize("main"));
  h_.shell.choose_menu("nodes");
  auto w = h_.shell.window("main");
  EXPECT_TRUE(w->visible && w->maximized);
  EXPECT_EQ(w->centered, 0);
}

TEST_F(TrayTest, StopThatSucceedsLeavesTheWindowAlone) {
  build();
  h_.shell.choose_menu("stop");
  ASSERT_TRUE(eventually([&] { return h_.fakes.log.count("shutdown_engine") == 1; }));
  h_.runtime.shutdown();
  EXPECT_FALSE(h_.shell.window("main")->visible);
  // The page hears only that the user stopped the connection.
  ASSERT_EQ(h_.shell.emitted().size(), 1u);
  EXPECT_EQ(h_.shell.emitted()[0].event, "corvane-tray-action");
  EXPECT_EQ(h_.shell.emitted()[0].payload, "stop");
}

TEST_F(TrayTest, StopThatFailsShowsTheWindowAndTheBareError) {
  build();
  h_.fakes.engine.shutdown_result = base::fail("停止原内核失败");
  h_.shell.choose_menu("stop");
  ASSERT_TRUE(eventually([&] { return !h_.events("network-recovery-error").empty(); }));
  EXPECT_EQ(h_.events("network-recovery-error")[0].payload, "停止原内核失败");
  EXPECT_TRUE(h_.shell.window("main")->visible);
  EXPECT_FALSE(h_.state.get<Lifecycle>().exiting.load());
}

TEST_F(TrayTest, QuitStopsTheEngineAndEndsWithZero) {
  build();
  h_.shell.choose_menu("quit");
  EXPECT_EQ(h_.shell.wait_for_exit(10s), 0);
  EXPECT_EQ(h_.fakes.log.count("shutdown_engine"), 1);
  // The page hears that the kernel's end is the user's quit, and the window stays as it was.
  ASSERT_EQ(h_.events("corvane-tray-action").size(), 1u);
  EXPECT_EQ(h_.events("corvane-tray-action")[0].payload, "quit");
  EXPECT_FALSE(h_.shell.window("main") && h_.shell.window("main")->visible);
}

TEST(TrayIcon, TheDrawnIconIsARoundedMarkOnTransparency) {
  auto icon = default_tray_icon();
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto pixel = [&](int x, int y) { return &icon.rgba[static_cast<std::size_t>(y * 32 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);    // rounded corner
  EXPECT_EQ(pixel(31, 31)[3], 0);
  EXPECT_EQ(pixel(16, 2)[3], 255);  // inside the square
  int white = 0;
  int blue = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const auto* p = pixel(x, y);
      if (p[3] != 255) continue;
      if (p[0] == 255 && p[1] == 255 && p[2] == 255) ++white;
      if (p[2] > 200 && p[0] < 64) ++blue;
    }
  }
  EXPECT_GT(white, 60);
  EXPECT_GT(blue, 300);
}

}  // namespace
}  // namespace app
