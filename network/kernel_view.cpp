#include "network/kernel_view.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/constants.h"

namespace network {

bool local_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(kLocalProxyHost), port);
  bool connected = false;
  socket.async_connect(endpoint, [&](const boost::system::error_code& ec) { connected = !ec; });
  io.run_for(timeout);
  boost::system::error_code ignored;
  socket.close(ignored);
  return connected;
}

bool EngineKernelView::proxy_port_ready() {
  return local_port_accepts(probes_.port, std::chrono::duration_cast<std::chrono::milliseconds>(kProxyPortReadyTimeout));
}

}  // namespace network
