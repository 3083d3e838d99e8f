// The client's tray with a tray host on its session bus, under a virtual display: the client is
// the real program around a test page (tray_program), the host is the StatusNotifier watcher a
// desktop panel would be, and the window's state is read from the X server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing/x_screen.h"
#include "platform/fakes/temp_dir.h"
#include "platform/shell/testing/reporting_process.h"
#include "platform/shell/testing/status_notifier_host.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::shell::testing::render_menu;
using platform::shell::testing::StatusNotifierHost;
using namespace std::chrono_literals;

// WebKit's first start on a loaded machine is slow; everything after it is quick.
constexpr auto kStartTimeout = 90s;
constexpr auto kStepTimeout = 15s;

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = kStepTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The test program with its own data folders, its standard output read for report lines.
class Client : public platform::shell::testing::ReportingProcess {
 public:
  explicit Client(const fs::path& home) : ReportingProcess(CORVANE_TRAY_PROGRAM, {}, folders(home), 15s) {}

  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (const auto& r : reports()) {
      if (r.value("step", "") == "event" && r.value("name", "") == name) out.push_back(r);
    }
    return out;
  }

 private:
  static std::vector<std::pair<std::string, std::string>> folders(const fs::path& home) {
    std::vector<std::pair<std::string, std::string>> env;
    for (auto [name, dir] : {std::pair{"CORVANE_DATA_DIR", "data"}, std::pair{"CORVANE_CACHE_DIR", "cache"},
                             std::pair{"CORVANE_RESOURCES_DIR", "res"}, std::pair{"CORVANE_TEMP_DIR", "tmp"},
                             std::pair{"CORVANE_RUNTIME_DIR", "rt"}, std::pair{"CORVANE_PLATFORM_DIR", "platform"},
                             std::pair{"XDG_CONFIG_HOME", "config"}}) {
      fs::create_directories(home / dir);
      fs::permissions(home / dir, fs::perms::owner_all, fs::perm_options::replace);
      env.emplace_back(name, (home / dir).string());
    }
    return env;
  }
};

// The icon a host would draw: the PNG named by the item's icon name in its icon folder, as
// "WxH r,g,b,a" of its first pixel when every pixel is alike, else a text saying it is not.
std::string icon_picture(StatusNotifierHost& host,
                         const platform::shell::testing::TrayItemAddress& item) {
  auto dir = host.item_text_property(item, "IconThemePath");
  auto name = host.item_text_property(item, "IconName");
  if (!dir || !name) return "no icon properties";
  const fs::path file = fs::path(*dir) / (*name + ".png");
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (picture == nullptr) return "unreadable " + file.string();
  const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  std::string text;
  if (gdk_pixbuf_get_n_channels(picture) != 4) {
    text = "no alpha channel";
  } else {
    bool uniform = true;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        uniform = uniform && std::equal(pixels, pixels + 4, pixels + y * stride + x * 4);
      }
    }
    text = uniform ? std::to_string(width) + "x" + std::to_string(height) + " " +
                         std::to_string(pixels[0]) + "," + std::to_string(pixels[1]) + "," +
                         std::to_string(pixels[2]) + "," + std::to_string(pixels[3])
                   : "pixels differ";
  }
  g_object_unref(picture);
  return text;
}

bool is_tray_action(const json& r, const std::string& id) {
  return r.value("step", "") == "event" && r.value("name", "") == "corvane-tray-action" &&
         r.value("payload", json()) == json(id);
}

// The menu after the page's snapshot (English, global routing, system proxy on, TUN not
// allowed), once the status monitor has followed the language.
constexpr const char* kSyncedMenu =
    "Engine stopped (disabled)\n"
    "---\n"
    "Dashboard\n"
    "---\n"
    "Refresh servers\n"
    "Routing mode\n"
    "  [ ] Rule-based\n"
    "  [x] Global proxy\n"
    "  [ ] Direct connection\n"
    "Proxy\n"
    "  Choose a server\n"
    "  Proxy settings\n"
    "  Disconnect (disabled)\n"
    "---\n"
    "[x] System proxy\n"
    "[ ] TUN mode (disabled)\n"
    "---\n"
    "Quit 岚帆测试\n";

TEST(TrayWithAHost, ChoosingAnItemShowsTheHiddenWindowAndTellsThePageItsId) {
  app::testing::Screen screen;
  ASSERT_TRUE(screen.open()) << "no X display";
  auto host = StatusNotifierHost::start(10s);
  ASSERT_TRUE(host) << host.error().text;
  platform::TempDir home;
  Client client(home.path());

  const auto item = (*host)->wait_for_item(kStartTimeout);
  ASSERT_TRUE(item.has_value()) << "the client's tray icon never registered with the host";
  EXPECT_EQ((*host)->item_text_property(*item, "Id").value_or("?"), "corvane-tray");
  EXPECT_EQ((*host)->item_text_property(*item, "Status").value_or("?"), "Active");

  // The page sends its snapshot, then closes the window the way its title bar does.
  const auto sync = client.step("sync", kStartTimeout);
  ASSERT_TRUE(sync.has_value()) << "the page never synchronised the tray";
  ASSERT_EQ(sync->at("ok"), true) << sync->dump();
  EXPECT_EQ(sync->at("window"), "main");
  const auto hide = client.step("hide", kStepTimeout);
  ASSERT_TRUE(hide.has_value());
  ASSERT_EQ(hide->at("ok"), true) << hide->dump();
  // The snapshot's name is now the window's title.
  ASSERT_TRUE(eventually([&] { return screen.window_viewable("岚帆测试") == false; }))
      << "the main window did not go off screen";

  std::string menu;
  const bool synced = eventually([&] {
    auto read = (*host)->menu(*item);
    menu = read ? render_menu(*read) : read.error().text;
    return menu == kSyncedMenu;
  });
  EXPECT_TRUE(synced) << menu;

  // The snapshot's icon and name reach the host; the status monitor then puts the engine's
  // state, in the snapshot's language, after the name.
  EXPECT_EQ(icon_picture(**host, *item), "32x32 12,34,56,255");
  std::string title;
  EXPECT_TRUE(eventually([&] {
    title = (*host)->item_text_property(*item, "Title").value_or("?");
    return title == "岚帆测试 · Engine stopped";
  })) << title;

  // Opening the menu alone leaves the window where it is.
  ASSERT_TRUE((*host)->open_menu(*item));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(screen.window_viewable("岚帆测试"), false);
  EXPECT_TRUE(client.events("corvane-tray-action").empty());

  auto clicked = (*host)->click(*item, {"Refresh servers"});
  ASSERT_TRUE(clicked) << clicked.error().text;
  const auto action = client.wait_for(
      [](const json& r) {
        return r.value("step", "") == "event" && r.value("name", "") == "corvane-tray-action";
      },
      kStepTimeout);
  ASSERT_TRUE(action.has_value()) << "the page never heard of the click";
  EXPECT_EQ(action->at("payload"), "refresh-routes");
  EXPECT_EQ(action->at("label"), "main");
  EXPECT_TRUE(eventually([&] { return screen.window_viewable("岚帆测试") == true; }))
      << "the main window did not come back on screen";

  // An item inside a submenu reaches the page the same way.
  clicked = (*host)->click(*item, {"Proxy", "Choose a server"});
  ASSERT_TRUE(clicked) << clicked.error().text;
  EXPECT_TRUE(
      client.wait_for([](const json& r) { return is_tray_action(r, "nodes"); }, kStepTimeout))
      << "the page never heard of the submenu's item";
  EXPECT_EQ(client.events("corvane-tray-action").size(), 2u);

  // The page closes the window again; a left click on the icon brings it back without a menu
  // choice reaching the page.
  const auto hidden = client.step("hide-again", kStepTimeout);
  ASSERT_TRUE(hidden.has_value());
  ASSERT_EQ(hidden->at("ok"), true) << hidden->dump();
  ASSERT_TRUE(eventually([&] { return screen.window_viewable("岚帆测试") == false; }))
      << "the main window did not go off screen again";
  auto activated = (*host)->activate(*item);
  ASSERT_TRUE(activated) << activated.error().text;
  EXPECT_TRUE(eventually([&] { return screen.window_viewable("岚帆测试") == true; }))
      << "a left click on the icon did not bring the main window back";
  EXPECT_EQ(client.events("corvane-tray-action").size(), 2u);

  // The quit item ends the client in order. It tells the page "quit" first, so a connection
  // ending under it is not taken for a drop; the page may be torn down before it hears it, so the
  // only thing that can be told beyond the two choices above is that one word.
  clicked = (*host)->click(*item, {"Quit 岚帆测试"});
  ASSERT_TRUE(clicked) << clicked.error().text;
  EXPECT_EQ(client.wait_exit(30s), 0);
  client.read_rest(2s);
  const auto told = client.events("corvane-tray-action");
  ASSERT_GE(told.size(), 2u);
  ASSERT_LE(told.size(), 3u);
  if (told.size() == 3u) {
    EXPECT_EQ(told.back().at("payload"), "quit");
  }
}

}  // namespace
