#include "app/testing/x_screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/shell/x_window.h"

namespace app::testing {

namespace {

Display* as_display(void* display) { return static_cast<Display*>(display); }

}  // namespace

Screen::Screen() : display_(XOpenDisplay(nullptr)) {
  // Windows come and go while the tree is walked; a vanished one must not end the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

Screen::~Screen() {
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

std::optional<bool> Screen::window_viewable(const std::string& title) {
  Display* display = as_display(display_);
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int n = 0;
  std::optional<bool> viewable;
  if (!XQueryTree(display, root, &root, &parent, &children, &n)) return viewable;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) &&
        platform::shell::x_window_title(display, children[i]) == title) {
      viewable = viewable.value_or(false) || attributes.map_state == IsViewable;
    }
  }
  if (children != nullptr) XFree(children);
  return viewable;
}

}  // namespace app::testing
