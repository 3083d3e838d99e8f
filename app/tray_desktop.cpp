#include "app/tray_desktop.h"

namespace app {

base::Status TrayDesktop::build_tray(AppContext& ctx) {
  auto items = TRY(app::build_tray(ctx, options_.tray));
  std::lock_guard lock(items_lock_);
  items_ = std::move(items);
  return {};
}

void TrayDesktop::run_status_monitor(AppContext& ctx, std::stop_token stop) {
  std::optional<TrayItems> items;
  {
    std::lock_guard lock(items_lock_);
    items = items_;
  }
  if (!items) return;
  StatusMonitor monitor(ctx, std::move(*items), kernel_, proxy_);
  monitor.run(options_.monitor_interval, stop);
}

}  // namespace app
