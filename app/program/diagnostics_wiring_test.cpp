// The IPv6 and LAN sharing reports on the program as wired: the echo services and the address
// that picks the outgoing interface are loopback stand-ins, the kernel is the stand-in the
// program starts itself, and a second client reaches it through the shared port from this
// machine's own network address.
#include <cstdlib>
#include <utility>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "app/exit.h"
#include "app/program/service_test_support.h"
#include "app/program/services.h"
#include "app/program/testing/wired_program.h"
#include "base/testing/connect_proxy.h"
#include "base/testing/loopback_http.h"
#include "base/testing/test_ports.h"
#include "engine/network_owner.h"
#include "engine/run_constants.h"
#include "engine/test_kernel.h"
#include "lines/connection_policy.h"
#include "lines/testing/connect_fixture.h"
#include "network/ipv6_diagnostics.h"
#include "network/testing/stub_http.h"
#include "operator/constants.h"
#include "platform/network_inventory.h"
#include "platform/shell/headless_shell.h"

namespace program {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using network::testing::StubHttp;

// The device the stand-in kernel reports for a client that comes from a non-loopback address.
constexpr const char* kLanDevice = "192.168.77.20";

// An IPv4 address of this machine other than loopback, from the platform's inventory.
std::optional<std::string> own_network_address() {
  auto adapters = platform::make_linux_network_inventory()->adapters();
  if (!adapters) return std::nullopt;
  for (const auto& adapter : *adapters) {
    if (!adapter.up) continue;
    for (const auto& a : adapter.unicast) {
      if (a.family == AF_INET && !a.address.starts_with("127.")) return a.address;
    }
  }
  return std::nullopt;
}

class DiagnosticsWiring : public testing::WiredProgram {
 protected:
  void SetUp() override {
    if (!hold_client_port()) GTEST_SKIP() << "the client's port 18888 is taken on this machine";
    if (!engine::probe_port_free({"0.0.0.0", engine::kMixedPort, true}))
      GTEST_SKIP() << "0.0.0.0:18888 is taken on this machine";
    install_client();
    // The kernel the program starts reads this file.
    auto control = install_.control({{"lan_source_ip", kLanDevice}, {"delay_ms", 120}});
    ::setenv(control[0].first.c_str(), control[0].second.c_str(), 1);

    make_services().set_diagnostics_settings(DiagnosticsSettings{{echo_one_.url(), echo_two_.url()}, "127.0.0.1", 53});
    ASSERT_TRUE(start());
  }
  void TearDown() override {
    ::unsetenv("PELK_STANDIN_CONTROL");
    quit();
  }

  std::future<app::CommandResult> dispatch(const std::string& name, json args = json::object()) {
    return testing::dispatch_command(*app_, name, std::move(args));
  }

  StubHttp echo_one_{"::1", [](const network::testing::StubRequest&) { return StubHttp::Answer{503, "busy"}; }};
  StubHttp echo_two_{"::1", [](const network::testing::StubRequest&) { return StubHttp::Answer{200, "\n2001:db8::5\n"}; }};
};

TEST_F(DiagnosticsWiring, ReportsIpv6AndTheLanDevicesOfTheRunningKernel) {
  auto lan_ip = own_network_address();
  if (!lan_ip) GTEST_SKIP() << "this machine has no network address besides loopback";

  auto device = call("advanced_ipv6_device");
  ASSERT_TRUE(device) << device.error().text;
  EXPECT_EQ(*device, json(true));
  auto ipv6 = call("advanced_ipv6_check");
  ASSERT_TRUE(ipv6) << ipv6.error().text;
  EXPECT_EQ(*ipv6, json({{"local", network::kIpv6LocalSupported},
                         {"line", network::kIpv6LineBeforeConnect},
                         {"applied", network::kIpv6AppliedBeforeConnect}}));
  auto idle = call("advanced_lan_info");
  ASSERT_TRUE(idle) << idle.error().text;
  EXPECT_EQ(*idle, json::parse(R"({"address":"127.0.0.1","port":null,"running":false,"devices":[]})"));

  // The report waits for the engine state off the UI thread: while the lock is held elsewhere,
  // other commands still answer.
  {
    auto& engine_state = app_->context().state.get<engine::Runtime>();
    std::unique_lock held(engine_state.local_kernel_lock);
    auto waiting = dispatch("advanced_lan_info");
    auto other = call("advanced_ipv6_device");
    ASSERT_TRUE(other) << other.error().text;
    EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
    held.unlock();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    auto answered = waiting.get();
    ASSERT_TRUE(answered) << answered.error().text;
    EXPECT_EQ(*answered, *idle);
  }

  // LAN sharing on, a line connected.
  auto settings = call("advanced_load");
  ASSERT_TRUE(settings) << settings.error().text;
  (*settings)["allowLan"] = true;
  (*settings)["lanUsername"] = "lan";
  (*settings)["lanPassword"] = "shared-secret";
  auto saved = call("advanced_save", {{"settings", *settings}});
  ASSERT_TRUE(saved) << saved.error().text;
  testsupport::LoopbackOrigin origin;
  testsupport::ConnectProxy line;
  lines::testing::store_account_lines(install_.paths,
                                      {{"a", lines::testing::ConnectHarness::http_line("Line a", line.port())}});
  auto connected = call("node_connect", {{"id", "a"}, {"systemProxy", false}});
  ASSERT_TRUE(connected) << connected.error().text;

  // A second client through the shared port, from this machine's network address, with the
  // sharing credentials; it keeps its tunnel open.
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::make_address(*lan_ip), engine::kMixedPort});
  std::string request = "CONNECT 127.0.0.1:" + std::to_string(origin.port()) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Authorization: Basic bGFuOnNoYXJlZC1zZWNyZXQ=\r\n\r\n";
  asio::write(client, asio::buffer(request));
  asio::streambuf reply;
  asio::read_until(client, reply, "\r\n\r\n");
  std::string head(asio::buffers_begin(reply.data()), asio::buffers_end(reply.data()));
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;

  auto shared = call("advanced_lan_info");
  ASSERT_TRUE(shared) << shared.error().text;
  EXPECT_EQ(*shared, json::parse(std::string(R"({"address":"127.0.0.1","port":18888,"running":true,"devices":[{"ip":")") +
                                 kLanDevice + R"(","connections":1}]})"));

  // Through the running kernel: its delay test reaches the second echo service, and the
  // configuration has IPv6 on.
  auto connected_ipv6 = call("advanced_ipv6_check");
  ASSERT_TRUE(connected_ipv6) << connected_ipv6.error().text;
  EXPECT_EQ(*connected_ipv6, json({{"local", network::kIpv6LocalSupported},
                                   {"line", network::kIpv6LineSupported},
                                   {"applied", network::kIpv6AppliedOn}}));

  client.close();
  auto stopped = call("core_stop");
  ASSERT_TRUE(stopped) << stopped.error().text;
}

}  // namespace
}  // namespace program
