/*
 * EngineKernelView answers for the proxy port through local_port_accepts, so each call connects
 * anew, bounded by kProxyPortReadyTimeout in whole milliseconds.
 */
#include "network/kernel_view.h"

#include "network/constants.h"
#include "platform/sockets.h"

namespace network {

bool local_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout) {
  return platform::tcp_connect_accepted(kLocalProxyHost, port, timeout);
}

bool EngineKernelView::proxy_port_ready() {
  return local_port_accepts(probes_.port,
                            std::chrono::duration_cast<std::chrono::milliseconds>(kProxyPortReadyTimeout));
}

}  // namespace network
