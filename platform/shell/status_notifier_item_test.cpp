// The tray icon against a tray host on its own session bus, in one process: the item on this
// thread's main context, the host on a thread of its own.
#include "platform/shell/status_notifier_item.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/shell/testing/status_notifier_host.h"

namespace {

using platform::shell::StatusNotifierItem;
using platform::shell::TrayLook;
using platform::shell::testing::render_menu;
using platform::shell::testing::StatusNotifierHost;
using platform::shell::testing::TrayItemAddress;
using namespace std::chrono_literals;

// Runs this thread's main context (where the item answers the bus) until `done` is ready.
template <class T>
T pump_until(std::future<T>& done) {
  while (done.wait_for(0ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  return done.get();
}

// Holds every thread of GLib's shared task pool while it lives: work handed to the pool (the
// session bus lookups libraries make with g_bus_get) waits meanwhile, as it does for a while on
// a busy machine.
class TaskPoolGate {
 public:
  // GLib's task pool runs this many before it grows; so the gate holds all of a pool that has not
  // grown yet, as in the first test of the process.
  static constexpr int kPoolThreads = 10;

  TaskPoolGate() {
    for (int i = 0; i < kPoolThreads; ++i) {
      GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
      g_task_set_task_data(task, this, nullptr);
      g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
        static_cast<TaskPoolGate*>(data)->hold();
        g_task_return_boolean(t, TRUE);
      });
      g_object_unref(task);
    }
    std::unique_lock lock(mutex_);
    full_ = changed_.wait_for(lock, 10s, [&] { return held_ == kPoolThreads; });
  }
  ~TaskPoolGate() {
    std::unique_lock lock(mutex_);
    open_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return held_ == 0; });
  }
  bool full() const { return full_; }

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --held_;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
  bool full_ = false;
};

class StatusNotifierItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    auto started = StatusNotifierHost::start(10s);
    ASSERT_TRUE(started) << started.error().text;
    host_ = std::move(*started);
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const char* label : {"Dashboard", "Quit"}) {
      GtkWidget* entry = gtk_menu_item_new_with_label(label);
      gtk_widget_show(entry);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
    }
  }
  void TearDown() override {
    if (menu_ != nullptr) g_object_unref(menu_);
  }

  std::unique_ptr<StatusNotifierItem> make_item() {
    auto made = StatusNotifierItem::create("test-tray", menu_, TrayLook{"/tmp", "icon", "Test"}, [] {});
    EXPECT_TRUE(made) << made.error().text;
    return made ? std::move(*made) : nullptr;
  }

  // The item the host learns of, while this thread answers the bus.
  std::optional<TrayItemAddress> registered_item(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      if (auto item = host_->wait_for_item(5ms)) return item;
    }
    return std::nullopt;
  }

  std::string menu_as_host_reads_it(const TrayItemAddress& item) {
    auto read = std::async(std::launch::async, [&] { return host_->menu(item); });
    auto menu = pump_until(read);
    return menu ? render_menu(*menu) : menu.error().text;
  }

  std::unique_ptr<StatusNotifierHost> host_;
  GtkWidget* menu_ = nullptr;
};

TEST_F(StatusNotifierItemTest, AnnouncesItselfOnlyOnceItsMenuAnswers) {
  // A host opens the menu as soon as it hears of the item, so the item must not announce itself
  // before its menu is on the bus, however late the menu's own bus lookup completes (here it
  // waits for the task pool to grow, which GLib does after a tenth of a second and more).
  TaskPoolGate gate;
  ASSERT_TRUE(gate.full());
  auto item = make_item();
  ASSERT_NE(item, nullptr);
  const auto address = registered_item(30s);
  ASSERT_TRUE(address.has_value()) << "the item never registered";
  EXPECT_EQ(menu_as_host_reads_it(*address), "Dashboard\nQuit\n");
}

TEST_F(StatusNotifierItemTest, AnItemGoneBeforeItsMenuAnsweredIsNeverAnnounced) {
  auto item = make_item();
  ASSERT_NE(item, nullptr);
  // Its name requested and its menu asked after, neither answered yet: nothing has run on this
  // thread's main context since it started.
  item.reset();
  // The answers that arrive now find the item gone; one that reached it anyway is a use after
  // free, which the sanitizer build reports.
  const auto settle = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < settle) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(host_->wait_for_item(0ms).has_value());
}

}  // namespace
