// Saves a picture of the whole X screen as PNG, optionally once a window of a given title is
// on screen:   corvane_screenshot [--wait-title TITLE]... [--timeout SECONDS] [--settle SECONDS] OUT.png
// With several titles, a window with any of them will do (a window renamed for its language).
// Used by scripts/run when there is no display.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/shell/x_window.h"

namespace {

bool titled_window_shown_unguarded(Display* display, const std::vector<std::string>& wanted) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &n)) return false;
  bool found = false;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      const std::string title = platform::shell::x_window_title(display, children[i]);
      found = std::find(wanted.begin(), wanted.end(), title) != wanted.end();
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Windows come and go while the tree is walked; a window that vanished between the listing and
// the query raises BadWindow, which must not end the program.
bool titled_window_shown(Display* display, const std::vector<std::string>& wanted) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk_display);
  bool found = titled_window_shown_unguarded(display, wanted);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> wait_titles;
  std::string out;
  int timeout_s = 60, settle_s = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--wait-title" && i + 1 < argc) wait_titles.push_back(argv[++i]);
    else if (arg == "--timeout" && i + 1 < argc) timeout_s = std::atoi(argv[++i]);
    else if (arg == "--settle" && i + 1 < argc) settle_s = std::atoi(argv[++i]);
    else out = arg;
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: corvane_screenshot [--wait-title T]... [--timeout S] [--settle S] OUT.png\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  if (!wait_titles.empty()) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (!titled_window_shown(display, wait_titles)) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "no window titled \"%s\" appeared within %d s\n", wait_titles.front().c_str(),
                     timeout_s);
        return 3;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The window is mapped; give the page a moment to render.
    std::this_thread::sleep_for(std::chrono::seconds(settle_s));
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (picture == nullptr) {
    std::fprintf(stderr, "cannot read the screen\n");
    return 1;
  }
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(picture, out.c_str(), "png", &error, nullptr);
  g_object_unref(picture);
  if (!saved) {
    std::fprintf(stderr, "cannot save %s: %s\n", out.c_str(), error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}
