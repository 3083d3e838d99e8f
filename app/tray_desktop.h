#pragma once
// The tray and the status monitor as start-up calls them.
#include <chrono>
#include <mutex>
#include <optional>

#include "app/constants.h"
#include "app/services.h"
#include "app/status_monitor.h"
#include "app/tray.h"

namespace app {

struct TrayDesktopOptions {
  TrayOptions tray;
  std::chrono::milliseconds monitor_interval = kStatusMonitorInterval;
};

class TrayDesktop final : public DesktopServices {
 public:
  TrayDesktop(KernelStatusView& kernel, SystemProxyRestore& proxy, TrayDesktopOptions options = {})
      : kernel_(kernel), proxy_(proxy), options_(std::move(options)) {}

  base::Status build_tray(AppContext& ctx) override;
  // Ends once the client exits or `stop` is requested; does nothing when the tray was never built.
  void run_status_monitor(AppContext& ctx, std::stop_token stop) override;

 private:
  KernelStatusView& kernel_;
  SystemProxyRestore& proxy_;
  TrayDesktopOptions options_;
  std::mutex items_lock_;
  std::optional<TrayItems> items_;  // guarded by items_lock_
};

}  // namespace app
