#include "app/main_window.h"

namespace app {

void show_main_window(platform::shell::WindowFacet& shell) {
  using platform::shell::kMainWindow;
  if (!shell.has_window(kMainWindow)) return;
  auto visible = shell.window_is_visible(kMainWindow);
  auto maximized = shell.window_is_maximized(kMainWindow);
  if (visible && maximized && !*visible && !*maximized) (void)shell.window_center(kMainWindow);
  (void)shell.window_show(kMainWindow);
  (void)shell.window_unminimize(kMainWindow);
  (void)shell.window_focus(kMainWindow);
}

}  // namespace app
