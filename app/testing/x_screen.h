#pragma once
// The X display's top-level windows as a window manager would see them, for tests that look at
// the client's windows from outside. Kept apart because Xlib's macros clash with our names.
#include <optional>
#include <string>

namespace app::testing {

class Screen {
 public:
  // Opens the display named by DISPLAY.
  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  bool open() const { return display_ != nullptr; }

  // Whether a top-level window titled `title` is on screen; none when there is no such window.
  std::optional<bool> window_viewable(const std::string& title);

 private:
  void* display_;  // Display*
};

}  // namespace app::testing
