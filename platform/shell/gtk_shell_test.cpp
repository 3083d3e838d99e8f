// The GTK shell driven in-process under a virtual display: window operations and hooks from
// another thread, the tray's checks, start at login, the order of the run events, and what a
// notification server is sent.
#include "platform/shell/gtk_shell.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gio/gio.h>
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


// The clean-up an end without the loop's teardown runs (the update installer's): the tray icon's
// file goes from another thread while the UI thread is busy, and no later icon is kept.
TEST(GtkShell, TheCleanUpBeforeExitRemovesTheTrayIconsFileWithoutTheUiThread) {
  Fixture f;
  const auto icon_files = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(f.home / "cache" / "tray", ec))
      out.push_back(entry.path().filename().string());
    return out;
  };
  std::thread driver;
  f.shell->on_run_event([&](RunEvent event, std::optional<int>) {
    if (event != RunEvent::kReady) return false;
    driver = std::thread([&] {
      Shell& s = *f.shell;
      TrayIcon icon;
      icon.rgba.assign(32 * 32 * 4, 0x80);
      EXPECT_TRUE(s.tray_create({{MenuEntry::Kind::kItem, "quit", "退出", true, false, "", {}}}, icon, "tip"));
      EXPECT_TRUE(s.tray_set_icon(icon));
      EXPECT_EQ(icon_files().size(), 1u);
      // The UI thread waits on this thread while the clean-up runs: it must not need it.
      std::mutex held;
      std::unique_lock hold(held);
      s.run_on_ui([&] { std::lock_guard wait(held); });
      s.clean_up_before_exit();
      EXPECT_TRUE(icon_files().empty());
      hold.unlock();
      EXPECT_FALSE(s.tray_set_icon(icon));
      EXPECT_TRUE(icon_files().empty());
      s.request_exit(0);
    });
    return false;
  });
  EXPECT_EQ(f.shell->run(), 0);
  driver.join();
}

// A notification server on the session bus, on a thread of its own, that records what it is
// asked to show and announces markup in bodies or not.
class FakeNotificationServer {
 public:
  explicit FakeNotificationServer(bool reads_markup) : reads_markup_(reads_markup) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return owned_ || failed_; });
  }
  ~FakeNotificationServer() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    const std::string name(method);
    if (name == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "actions");
      if (self->reads_markup_) g_variant_builder_add(&caps, "s", "body-markup");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "Notify") {
      const char* summary = nullptr;
      const char* body = nullptr;
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      {
        std::lock_guard lock(self->mutex_);
        self->shown_.emplace_back(summary, body);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    guint object = bus == nullptr ? 0
                                  : g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                                      info->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* reply = object == 0 ? nullptr
                                  : g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                "org.freedesktop.DBus", "RequestName",
                                                                g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    {
      std::lock_guard lock(mutex_);
      owned_ = result == 1;  // the primary owner
      failed_ = !owned_;
    }
    ready_.notify_all();
    if (owned_) g_main_loop_run(loop_);
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(info);
    if (bus != nullptr) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  const bool reads_markup_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool owned_ = false;
  bool failed_ = false;
  std::vector<std::pair<std::string, std::string>> shown_;
};

// Page text reaches a server that reads markup escaped, and one that does not as written; the
// summary is never markup.
TEST(GtkShell, NotificationBodiesAreEscapedForServersThatReadMarkup) {
  for (const bool markup : {true, false}) {
    FakeNotificationServer server(markup);
    ASSERT_TRUE(server.owned());
    Fixture f;
    std::thread driver;
    f.shell->on_run_event([&](RunEvent event, std::optional<int>) {
      if (event != RunEvent::kReady) return false;
      driver = std::thread([&] {
        EXPECT_EQ(f.shell->notification_permission(), NotificationPermission::kGranted);
        EXPECT_TRUE(f.shell->notify("A & B", "<a href=\"https://x.example\">点我</a>").has_value());
        EXPECT_TRUE(f.shell->notify_for_window("客服消息", "<img src='x'/> & co", "main", {{"version", 1}}).has_value());
        f.shell->request_exit(0);
      });
      return false;
    });
    EXPECT_EQ(f.shell->run(), 0);
    driver.join();
    const std::vector<std::pair<std::string, std::string>> expected =
        markup ? std::vector<std::pair<std::string, std::string>>{{"A & B", "&lt;a href=&quot;https://x.example&quot;&gt;点我&lt;/a&gt;"},
                                                                  {"客服消息", "&lt;img src=&apos;x&apos;/&gt; &amp; co"}}
               : std::vector<std::pair<std::string, std::string>>{{"A & B", "<a href=\"https://x.example\">点我</a>"},
                                                                  {"客服消息", "<img src='x'/> & co"}};
    EXPECT_EQ(server.shown(), expected) << (markup ? "markup" : "plain");
  }
}

}  // namespace
}  // namespace platform::shell
