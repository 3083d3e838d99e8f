#include "engine/network_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/test_kernel.h"
#include "platform/fakes/locks_fake.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/sockets_fake.h"
#include "platform/fakes/temp_dir.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// `reuse` binds as the kernel's listeners do, with address reuse.
base::UniqueFd bound_socket(int type, const char* address, std::uint16_t port, bool listen = false,
                            bool reuse = false) {
  base::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (reuse) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  if (listen && ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

TEST(CollectListenPorts, PicksOnlyTheClientsOwnPorts) {
  struct Case {
    const char* name;
    json config;
    std::vector<ListenPort> want;
  };
  std::vector<Case> cases = {
      {"other port", {{"mixed-port", 7890}}, {}},
      {"not an object", json::array({1}), {}},
      {"loopback", {{"mixed-port", 18888}}, {{"127.0.0.1", 18888, false}}},
      {"lan allowed", {{"mixed-port", 18888}, {"allow-lan", true}}, {{"0.0.0.0", 18888, false}}},
      {"allow-lan as text", {{"mixed-port", 18888}, {"allow-lan", "true"}}, {{"127.0.0.1", 18888, false}}},
      {"port as float", {{"mixed-port", 18888.0}}, {}},
      {"negative port", {{"mixed-port", -18888}}, {}},
      {"inbound on ::",
       {{"inbounds", {{{"type", "mixed"}, {"listen", "::"}, {"listen_port", 18889}}}}},
       {{"0.0.0.0", 18889, true}}},
      {"inbound on a host name",
       {{"inbounds", {{{"type", "mixed"}, {"listen", "localhost"}, {"listen_port", 18888}}}}},
       {{"127.0.0.1", 18888, false}}},
      {"repeats listed once",
       {{"mixed-port", 18888},
        {"inbounds",
         {{{"type", "mixed"}, {"listen", "0.0.0.0"}, {"listen_port", 18889}},
          {{"type", "mixed"}, {"listen", "0.0.0.0"}, {"listen_port", 18889}},
          {{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", 18888}}}}},
       {{"127.0.0.1", 18888, false}, {"0.0.0.0", 18889, true}}},
      {"other inbound types and ports",
       json{{"inbounds", json::array({json{{"type", "http"}, {"listen_port", 18888}},
                                       json{{"type", "mixed"}, {"listen_port", 7890}}, "mixed"})}},
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_listen_ports(c.config), c.want) << c.name;
}

TEST(DescribePortConflict, NamesPortProtocolAndCause) {
  EXPECT_EQ(describe_port_conflict({"127.0.0.1", 18888, false}, "TCP", PortFault::kInUse),
            "本应用代理端口 18888（TCP）已被占用，请先停止占用该端口的程序；客户端不会自动更换端口");
  EXPECT_EQ(describe_port_conflict({"0.0.0.0", 18889, true}, "UDP", PortFault::kDenied),
            "无法监听局域网代理端口 18889（UDP）：权限不足");
  EXPECT_EQ(describe_port_conflict({"0.0.0.0", 18889, true}, "TCP", PortFault::kOther),
            "无法监听局域网代理端口 18889（TCP），请检查本机网络状态");
}

// What each answer of the system's sockets makes of a port; the closing-connection allowance is
// for the loopback address alone, where a refused connect can tell it apart from a listener.
TEST(ProbePortFree, NamesTheFirstRefusalOfEachProtocol) {
  using platform::PortBind;
  const ListenPort loopback{"127.0.0.1", 7890, false};
  const ListenPort lan{"0.0.0.0", 18889, true};
  struct Case {
    const char* name;
    ListenPort port;
    PortBind tcp;
    PortBind udp;
    bool listening;
    std::optional<std::string> error;
  } cases[] = {
      {"free", loopback, PortBind::kFree, PortBind::kFree, false, std::nullopt},
      {"tcp held by a closing socket", loopback, PortBind::kInUse, PortBind::kFree, false, std::nullopt},
      {"tcp held by a listener", loopback, PortBind::kInUse, PortBind::kFree, true,
       describe_port_conflict(loopback, "TCP", PortFault::kInUse)},
      {"tcp in use on every address", lan, PortBind::kInUse, PortBind::kFree, false,
       describe_port_conflict(lan, "TCP", PortFault::kInUse)},
      {"tcp denied", lan, PortBind::kDenied, PortBind::kFree, false,
       describe_port_conflict(lan, "TCP", PortFault::kDenied)},
      {"closing tcp, udp other", loopback, PortBind::kInUse, PortBind::kOther, false,
       describe_port_conflict(loopback, "UDP", PortFault::kOther)},
      {"udp denied", lan, PortBind::kFree, PortBind::kDenied, false,
       describe_port_conflict(lan, "UDP", PortFault::kDenied)},
  };
  for (const auto& c : cases) {
    platform::FakeSockets sockets;
    sockets.tcp[{c.port.address, c.port.port}] = c.tcp;
    sockets.udp[{c.port.address, c.port.port}] = c.udp;
    if (c.listening) sockets.listening.insert(c.port.port);
    auto probed = probe_port_free(c.port, sockets);
    if (c.error) {
      ASSERT_FALSE(probed) << c.name;
      EXPECT_EQ(probed.error().text, *c.error) << c.name;
    } else {
      EXPECT_TRUE(probed) << c.name << ": " << probed.error().text;
    }
  }
}

TEST(PreflightPorts, AnEmptyListTouchesNothing) {
  EXPECT_TRUE(preflight_ports(json{{"mixed-port", 7890}}));
}

TEST(PreflightPorts, ReportsABusyTcpPortAndLeavesFreeOnesFree) {
  auto port = testing::free_port();
  ASSERT_NE(port, 0);
  ClientPorts ports{port, kLanPort};
  json config{{"mixed-port", port}};
  {
    auto listener = bound_socket(SOCK_STREAM, "127.0.0.1", port, true);
    ASSERT_TRUE(listener);
    auto busy = preflight_ports(config, ports);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text, describe_port_conflict({"127.0.0.1", port, false}, "TCP", PortFault::kInUse));
    EXPECT_EQ(busy.error().kind, base::ErrorKind::kInUse);
  }
  EXPECT_TRUE(preflight_ports(config, ports));
  // The check holds nothing afterwards.
  EXPECT_TRUE(bound_socket(SOCK_STREAM, "127.0.0.1", port, true));
}

TEST(PreflightPorts, ReportsABusyUdpPort) {
  auto port = testing::free_port();
  auto udp = bound_socket(SOCK_DGRAM, "127.0.0.1", port);
  ASSERT_TRUE(udp);
  auto busy = preflight_ports(json{{"mixed-port", port}}, ClientPorts{port, kLanPort});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, describe_port_conflict({"127.0.0.1", port, false}, "UDP", PortFault::kInUse));
  EXPECT_EQ(busy.error().kind, base::ErrorKind::kInUse);
}

TEST(PreflightPorts, APortHeldOnlyByAClosingConnectionCountsAsFree) {
  auto port = testing::free_port();
  {
    auto listener = bound_socket(SOCK_STREAM, "127.0.0.1", port, true, true);
    ASSERT_TRUE(listener);
    base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    base::UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    // The listening side closes first, so its port stays in TIME_WAIT.
    accepted.reset();
    char byte;
    (void)::read(client.get(), &byte, 1);
  }
  ASSERT_FALSE(bound_socket(SOCK_STREAM, "127.0.0.1", port)) << "no closing socket to test with";
  EXPECT_TRUE(probe_port_free({"127.0.0.1", port, false}));
  // LAN sharing listens on every address: the closing connection does not hold that either.
  EXPECT_TRUE(probe_port_free({"0.0.0.0", port, true}));
}

TEST(WaitPortsFree, WaitsForAPortThatIsReleased) {
  auto port = testing::free_port();
  auto listener = std::make_unique<base::UniqueFd>(bound_socket(SOCK_STREAM, "127.0.0.1", port, true));
  ASSERT_TRUE(*listener);
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    listener.reset();
  });
  auto started = std::chrono::steady_clock::now();
  auto waited = wait_ports_free(json{{"mixed-port", port}}, ClientPorts{port, kLanPort});
  releaser.join();
  EXPECT_TRUE(waited) << waited.error().text;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

TEST(WaitPortsFree, GivesUpOnAPortThatStaysBusy) {
  auto port = testing::free_port();
  auto listener = bound_socket(SOCK_STREAM, "127.0.0.1", port, true);
  ASSERT_TRUE(listener);
  auto started = std::chrono::steady_clock::now();
  auto waited = wait_ports_free(json{{"mixed-port", port}}, ClientPorts{port, kLanPort}, 0s);
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().text.find("已被占用"), std::string::npos);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 900ms);
  // A wait that ignored the limit it was given would take the build's ten seconds and more.
  static_assert(kPortReleaseWaitWholeSeconds >= 9s);
  EXPECT_LT(took, 6s);
}

TEST(AcquireNetworkOwner, RefusesWhileATunOwnerIsAnnouncedOrUncheckable) {
  platform::TempDir root;
  platform::FakePaths paths(root.path());
  platform::FakeLocks locks;
  auto announced = locks.create_named_mutex(kTunOwnerMutexName);
  ASSERT_TRUE(announced);
  auto refused = acquire_network_owner(paths, locks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kTunOwnedElsewhere);
  announced->reset();

  locks.mutex_error = platform::win::kAccessDenied;
  refused = acquire_network_owner(paths, locks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kTunOwnedElsewhere);

  locks.mutex_error.reset();
  locks.fail_open = true;
  refused = acquire_network_owner(paths, locks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kOwnerLockUnavailable);
}

TEST(AcquireNetworkOwner, TheLockFileExcludesASecondOwnerUntilReleased) {
  platform::TempDir root;
  platform::FakePaths paths(root.path());
  auto locks = platform::make_linux_locks(paths);
  auto other = platform::make_linux_locks(paths);  // as another client would hold it
  auto first = acquire_network_owner(paths, *locks);
  ASSERT_TRUE(first) << first.error().text;
  auto second = acquire_network_owner(paths, *other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, kNetworkOwnedElsewhere);
  // Within the process too: the lock belongs to the handle.
  EXPECT_FALSE(acquire_network_owner(paths, *locks));
  first->lock.reset();
  EXPECT_TRUE(acquire_network_owner(paths, *other));
  EXPECT_TRUE(std::filesystem::exists(*paths.temp_dir() / kNetworkOwnerLockName));
}

TEST(AcquireNetworkOwner, RefusesALockPathThatIsADirectoryOrALink) {
  platform::TempDir root;
  platform::FakePaths paths(root.path());
  auto locks = platform::make_linux_locks(paths);
  auto lock_path = *paths.temp_dir() / kNetworkOwnerLockName;
  std::filesystem::create_directory(lock_path);
  auto refused = acquire_network_owner(paths, *locks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kOwnerLockInvalid);
  std::filesystem::remove(lock_path);
  std::filesystem::create_symlink(root.path() / "elsewhere", lock_path);
  refused = acquire_network_owner(paths, *locks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kOwnerLockInvalid);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "elsewhere"));
}

}  // namespace
}  // namespace engine
