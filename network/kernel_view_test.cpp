/*
 * Checks the port probe against real loopback sockets, one listening and one only bound, and then
 * EngineKernelView on top of it.
 */
#include "network/kernel_view.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace network {
namespace {

using namespace std::chrono_literals;

// A loopback listener on a port the system picks; answers the port.
std::uint16_t listen_loopback(base::UniqueFd& fd, bool listening) {
  // The caller's descriptor owns the socket, so the port stays taken for as long as the caller
  // keeps it.
  fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  if (listening && ::listen(fd.get(), 4) != 0) return 0;
  // The bind asked for port 0, so the port actually given can only be learned by reading the
  // address back.
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(LocalPortProbe, ListeningAndClosedPorts) {
  base::UniqueFd open_fd, bound_fd;
  auto open_port = listen_loopback(open_fd, true);
  auto bound_port = listen_loopback(bound_fd, false);  // bound but not listening: refused
  ASSERT_NE(open_port, 0);
  ASSERT_NE(bound_port, 0);
  EXPECT_TRUE(local_port_accepts(open_port, 1000ms));
  EXPECT_FALSE(local_port_accepts(bound_port, 1000ms));

  engine::Runtime engine;
  // Both callbacks are empty; the view answers false for an empty one instead of calling it.
  EngineKernelView view(engine, {nullptr, nullptr, open_port});
  EXPECT_TRUE(view.proxy_port_ready());
  EXPECT_FALSE(view.hosted_session());
  auto held = view.lock_engine_state();
  EXPECT_FALSE(engine.local_kernel_lock.try_lock());
}

}  // namespace
}  // namespace network
