#include "base/testing/test_ports.h"

#include <sys/wait.h>

#include <atomic>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Whether another open file description could lock the port's file now.
bool lease_taken(std::uint16_t port) {
  const int fd = ::open(port_lock_file(port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return taken;
}

// A fixed port far from the client's own, so the test never waits on a real lease.
constexpr std::uint16_t kFixedPort = 19871;
// The tests below look at kFixedPort's lease from outside, so another process running them at the
// same time would show up as a holder: such processes take turns through a lease of their own.
constexpr std::uint16_t kTurnPort = 19872;

TEST(PortLease, ATestProcessWaitsForTheLeaseOfAnotherUntilItEnds) {
  const PortLease turn(kTurnPort);
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      PortLease lease(kFixedPort);
      char c = 'h';
      (void)!::write(from_child[1], &c, 1);
      (void)!::read(to_child[0], &c, 1);  // held until the parent says so
    }
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  EXPECT_TRUE(lease_taken(kFixedPort));

  std::atomic<bool> granted = false;
  std::thread waiter([&] {
    PortLease lease(kFixedPort);
    granted = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(granted) << "the lease was given while another process held it";
  ASSERT_EQ(::write(to_child[1], &c, 1), 1);
  waiter.join();
  EXPECT_TRUE(granted);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(lease_taken(kFixedPort)) << "a lease outlived its holder";
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

TEST(PortLease, APortBoundByAnotherIsNotFreeAndOneLetGoIs) {
  const PortLease turn(kTurnPort);
  PortLease lease(kFixedPort);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(kFixedPort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    GTEST_SKIP() << "port " << kFixedPort << " is taken on this machine";
  }
  EXPECT_FALSE(lease.free_within(100ms));
  std::thread release([fd] {
    std::this_thread::sleep_for(100ms);
    ::close(fd);
  });
  EXPECT_TRUE(lease.free_within(10s));
  release.join();
}

// The connections of an earlier holder still closing: the kernels (binding with address reuse)
// can take the port, a test's own socket bound without reuse cannot: the pick of a new port passes
// such a port over, while a lease on a fixed port (which checks with reuse) need not wait for them.
TEST(LoopbackPortFree, ClosingConnectionsCountOnlyWithoutAddressReuse) {
  const auto port = unused_loopback_port();
  ASSERT_TRUE(loopback_port_free(port, false));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  {
    const int on = 1;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(listener);
    ::close(accepted);  // the port's side closes first and stays in TIME_WAIT
    char byte;
    (void)!::read(client, &byte, 1);
    ::close(client);
  }
  EXPECT_FALSE(loopback_port_free(port, false));
  EXPECT_TRUE(loopback_port_free(port, true));
}

}  // namespace
}  // namespace testsupport
