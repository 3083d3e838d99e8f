#include "platform/sockets.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Long enough for any loaded machine: each check ends as soon as the system answers.
constexpr auto kSocketPatience = 30s;

TEST(SystemSocketsTest, AHeldPortReadsInUseAndAcceptsUntilItIsLetGo) {
  Sockets& sockets = system_sockets();
  auto listener = sockets.listen_loopback();
  ASSERT_TRUE(listener) << listener.error().text;
  const std::uint16_t port = (*listener)->port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(sockets.try_bind_tcp("127.0.0.1", port), PortBind::kInUse);
  EXPECT_TRUE(tcp_connect_accepted("127.0.0.1", port, kSocketPatience));
  EXPECT_FALSE(sockets.loopback_connect_refused(port, kSocketPatience));

  listener->reset();
  EXPECT_TRUE(sockets.loopback_connect_refused(port, kSocketPatience));
  EXPECT_FALSE(tcp_connect_accepted("127.0.0.1", port, kSocketPatience));
  EXPECT_EQ(sockets.try_bind_tcp("127.0.0.1", port), PortBind::kFree);
  EXPECT_EQ(sockets.try_bind_udp("127.0.0.1", port), PortBind::kFree);
  EXPECT_FALSE(tcp_connect_accepted("not an address", port, kSocketPatience));
}

TEST(SystemSocketsTest, OutgoingAddressTowardsLoopbackIsLoopback) {
  Sockets& sockets = system_sockets();
  EXPECT_EQ(sockets.outgoing_ipv4_address("127.0.0.1", 53), "127.0.0.1");
  EXPECT_EQ(sockets.outgoing_ipv4_address("::1", 53), std::nullopt);
  EXPECT_EQ(sockets.outgoing_ipv4_address("localhost", 53), std::nullopt);
}

}  // namespace
}  // namespace platform
