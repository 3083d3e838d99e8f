#pragma once
// Winsock for the platform's Windows sources: started once for the whole process, before the
// first socket or address conversion, and left running until the process ends.
#ifndef _WIN32
#error "platform/winsock_windows.h is for the Windows variant only"
#endif

#include <winsock2.h>
#include <ws2tcpip.h>

namespace platform::win {

// Whether Winsock 2.2 is ready; the first call starts it.
bool winsock_ready();

}  // namespace platform::win
