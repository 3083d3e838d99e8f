#include "app/testing/x_screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace app::testing {

namespace {

Display* as_display(void* display) { return static_cast<Display*>(display); }

std::string window_title(Display* display, Window window) {
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    text.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return text;
}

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
        window_title(display, children[i]) == title) {
      viewable = viewable.value_or(false) || attributes.map_state == IsViewable;
    }
  }
  if (children != nullptr) XFree(children);
  return viewable;
}

}  // namespace app::testing
