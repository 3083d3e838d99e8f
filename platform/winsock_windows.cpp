#include "platform/winsock_windows.h"

namespace platform::win {

bool winsock_ready() {
  // Never cleaned up: sockets may live in static objects until the process ends.
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace platform::win
