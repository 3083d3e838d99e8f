#pragma once
// What an X window shows a window manager, for the programs and tests that look at the client's
// windows from outside. Kept apart from Xlib's header because its macros clash with our names.
#include <string>

namespace platform::shell {

// The window's _NET_WM_NAME as UTF-8, empty when it has none. `display` is an Xlib Display* and
// `window` an Xlib Window.
std::string x_window_title(void* display, unsigned long window);

}  // namespace platform::shell
