#pragma once
// The status monitor: once a second it looks at whether a kernel runs. While none runs and no
// connection operation holds ConnectionGate it gives the user's system proxy back, so a kernel
// that died behind the client's back never leaves the machine without network, and reports a
// failure of that repair once per distinct text. It also keeps the tray's status line, the
// tooltip and the stop item in line with what runs.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "app/context.h"
#include "app/services.h"
#include "app/tray.h"

namespace app {

class StatusMonitor {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  StatusMonitor(AppContext& ctx, TrayItems items, KernelStatusView& kernel, SystemProxyRestore& proxy);

  // Passes until the client exits, with a sleep of `interval` after each.
  void run(std::chrono::milliseconds interval, const Sleep& sleep, std::stop_token stop = {});
  // The same, where a stop request also ends the sleep at once: the client's quit joins this
  // thread and need not wait for the rest of an interval.
  void run(std::chrono::milliseconds interval, std::stop_token stop);

  // One pass.
  void pass();

  const std::string& last_error() const { return last_error_; }
  const std::string& last_status() const { return last_status_; }

 private:
  // Gives the system proxy back unless an operation holds the gate or a kernel came up
  // meanwhile. Answers nullopt when the gate was taken.
  std::optional<base::Status> recover();
  void report(const base::Status& result);
  void show_status(bool active, const std::string& engine);

  AppContext& ctx_;
  TrayItems items_;
  KernelStatusView& kernel_;
  SystemProxyRestore& proxy_;
  std::string last_error_;
  std::string last_status_;
};

// The status text for the interface language: "内核未运行", or "内核运行中 · {engine}" while a
// kernel runs.
std::string kernel_status_text(std::string_view language, bool active, std::string_view engine);

}  // namespace app
