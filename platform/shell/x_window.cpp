/*
 * Reads a window's title from its UTF-8 _NET_WM_NAME property through Xlib, giving an empty string
 * when the property is missing or of another type.
 */
#include "platform/shell/x_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace platform::shell {

std::string x_window_title(void* display_handle, unsigned long window) {
  auto* display = static_cast<Display*>(display_handle);
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length is in 32-bit units, so 1024 reads at most 4096 bytes of title.
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

}  // namespace platform::shell
