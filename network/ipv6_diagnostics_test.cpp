#include "network/ipv6_diagnostics.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "network/testing/stub_http.h"

namespace network {
namespace {

using testing::kStubExchangeLimit;
using testing::stub_controller;
using testing::StubHttp;
using testing::StubRequest;

// The handler owns a copy of the body, so it can outlive the argument it was made from.
StubHttp::Handler fixed(int status, std::string body) {
  return [status, body](const StubRequest&) { return StubHttp::Answer{status, body}; };
}

// Two echo services on [::1]; each answers what its case says.
struct Echoes {
  StubHttp first;
  StubHttp second;
  std::vector<std::string> urls() const { return {first.url(), second.url()}; }
  // Requests seen by both services together; 0 shows that no direct probe was made.
  std::size_t asked() { return first.requests().size() + second.requests().size(); }
};

// The echo services and the controller here are stubs that answer: their limits are generous.
Ipv6CheckEnv check_env(std::vector<std::string> urls,
                       std::function<std::optional<engine::ControllerEndpoint>()> controller) {
  // TUN is reported off by default, so the direct probe runs unless a test replaces `hosted_tun`.
  Ipv6CheckEnv env{std::move(urls), [] { return false; }, std::move(controller)};
  env.probe_connect_limit = env.probe_request_limit = env.delay_request_limit = kStubExchangeLimit;
  return env;
}

Ipv6CheckEnv no_kernel(std::vector<std::string> urls) {
  // An empty endpoint leaves the line and applied texts at their before-connect values.
  return check_env(std::move(urls), [] { return std::optional<engine::ControllerEndpoint>(); });
}

bool probe(const std::vector<std::string>& urls) { return probe_ipv6(urls, kStubExchangeLimit, kStubExchangeLimit); }

TEST(Ipv6Check, DirectProbeAnswersFromTheEchoServicesInOrder) {
  struct Case {
    const char* name;
    int first_status;
    std::string_view first_body;
    int second_status;
    std::string_view second_body;
    std::string_view local;
  };
  // The local text is the only part of the report that varies here. An answer has to pass three
  // checks to count: a 2xx status, an IPv6 address, and nothing around that address but blanks.
  const Case cases[] = {
      {"an address wrapped in line breaks", 200, "\r\n2001:db8::17\n", 200, "unused", kIpv6LocalSupported},
      {"the first fails, the second answers", 503, "busy", 200, "fd00::2", kIpv6LocalSupported},
      {"IPv4 answers only", 200, "192.0.2.7", 200, "198.51.100.1\n", kIpv6LocalMissing},
      {"no address in either answer", 200, "", 200, "not an address", kIpv6LocalMissing},
      {"neither answers 2xx", 500, "2001:db8::1", 404, "2001:db8::1", kIpv6LocalMissing},
      {"an address cut off by the 256-byte limit", 200, "", 200, "", kIpv6LocalMissing},
      {"an address followed by a NUL byte", 200, std::string_view("2001:db8::1\0x", 13), 200,
       std::string_view("fd00::2\0", 8), kIpv6LocalMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string second_body(c.second_body);
    // 250 spaces and 11 characters of address make 261 bytes. The first 256 end in "2001:d", which
    // is no address once trimmed; without the limit the whole address would be read and the case
    // would fail.
    if (std::string_view(c.name).starts_with("an address cut off")) second_body = std::string(250, ' ') + "2001:db8::1";
    Echoes echoes{StubHttp("::1", fixed(c.first_status, std::string(c.first_body))), StubHttp("::1", fixed(c.second_status, second_body))};
    Ipv6Report report = ipv6_check_body(no_kernel(echoes.urls()));
    EXPECT_EQ(report, (Ipv6Report{std::string(c.local), std::string(kIpv6LineBeforeConnect),
                                   std::string(kIpv6AppliedBeforeConnect)}));
  }
}

TEST(Ipv6Check, ProbeStopsAtTheFirstAddressAndNeverUsesIpv4) {
  Echoes echoes{StubHttp("::1", fixed(200, "2001:db8::1")), StubHttp("::1", fixed(200, "2001:db8::2"))};
  EXPECT_TRUE(probe(echoes.urls()));
  EXPECT_EQ(echoes.first.requests().size(), 1u);
  // The first address settles the result, so the second service sees no request.
  EXPECT_TRUE(echoes.second.requests().empty());

  // An echo service reachable over IPv4 only is not reached: the probe speaks IPv6 alone.
  StubHttp v4("127.0.0.1", fixed(200, "2001:db8::1"));
  EXPECT_FALSE(probe({v4.url()}));
  EXPECT_TRUE(v4.requests().empty());
}

TEST(Ipv6Check, HostedKernelWithTunMakesNoDirectRequest) {
  Echoes echoes{StubHttp("::1", fixed(200, "2001:db8::1")), StubHttp("::1", fixed(200, "2001:db8::1"))};
  Ipv6CheckEnv env = no_kernel(echoes.urls());
  // Both echo services would answer with an address, so only the TUN state can account for the
  // missing requests.
  env.hosted_tun = [] { return true; };
  Ipv6Report report = ipv6_check_body(env);
  EXPECT_EQ(report.local, kIpv6LocalUnknownUnderTun);
  EXPECT_EQ(echoes.asked(), 0u);
}

// A controller stand-in: GET /proxies answers `proxies`, each delay test answers by the echo
// service it names (the first or the second).
struct Controller {
  StubHttp::Answer proxies;
  std::map<int, StubHttp::Answer> delays;  // by echo service, 1 or 2
  std::vector<std::string> encoded_urls;
  // Declared last and so destroyed first, while the answers its handler reads still exist.
  std::unique_ptr<StubHttp> http;

  // The handler reads the answers through `this`, so the Controller has to stay where it is once
  // this has been called.
  void start() {
    http = std::make_unique<StubHttp>("127.0.0.1", [this](const StubRequest& r) -> StubHttp::Answer {
      if (r.target == "/proxies") return proxies;
      for (const auto& [n, answer] : delays) {
        // The echo service numbers start at 1 and the vector at 0. The closing `&` makes the whole
        // encoded URL match, not just a beginning of it.
        if (r.target.find("url=" + encoded_urls[n - 1] + "&") != std::string::npos) return answer;
      }
      // A delay test for a service that the case gives no answer fails like any other non-2xx
      // reply.
      return {404, "{}"};
    });
  }
  // Leaves out the group list request, so that what remains can be compared with the expected
  // delay tests in order.
  std::vector<StubRequest> delay_requests() {
    std::vector<StubRequest> out;
    for (auto& r : http->requests())
      if (r.target != "/proxies") out.push_back(r);
    return out;
  }
};

std::string encoded_echo_url(const StubHttp& echo) {
  return "http%3A%2F%2F%5B%3A%3A1%5D%3A" + std::to_string(echo.port()) + "%2F";
}

TEST(Ipv6Check, LineAndConfigurationThroughTheRunningKernel) {
  const StubHttp::Answer groups{200, R"({"proxies":{"CORVANE":{},"selected":{},"line-a":{}}})"};
  struct Case {
    const char* name;
    StubHttp::Answer proxies;
    std::map<int, StubHttp::Answer> delays;
    std::optional<bool> ipv6;
    std::string_view line;
    std::string_view applied;
    std::vector<std::pair<std::string, int>> delay_tests;  // group and echo service, in order
  };
  // The applied text follows the endpoint's `ipv6` value alone, so it is still definite when the
  // line is unknown. An empty `delay_tests` means that no usable group was found and no delay test
  // may be sent.
  const Case cases[] = {
      {"first delay test fails, the second answers 120", groups,
       {{1, {503, R"({"message":"An error occurred in the delay test"})"}}, {2, {200, R"({"delay":120})"}}},
       true, kIpv6LineSupported, kIpv6AppliedOn, {{"CORVANE", 1}, {"CORVANE", 2}}},
      {"a delay of 0 counts", groups, {{1, {200, R"({"delay":0})"}}}, false, kIpv6LineSupported, kIpv6AppliedOff,
       {{"CORVANE", 1}}},
      {"1.5 and -1 are no delays", groups, {{1, {200, R"({"delay":1.5})"}}, {2, {200, R"({"delay":-1})"}}},
       std::nullopt, kIpv6LineUnknown, kIpv6AppliedUnknown, {{"CORVANE", 1}, {"CORVANE", 2}}},
      {"unreadable and text delays", groups, {{1, {200, "delay"}}, {2, {200, R"({"delay":"120"})"}}}, true,
       kIpv6LineUnknown, kIpv6AppliedOn, {{"CORVANE", 1}, {"CORVANE", 2}}},
      {"selected when there is no CORVANE group", {200, R"({"proxies":{"selected":{}}})"},
       {{1, {200, R"({"delay":80})"}}}, true, kIpv6LineSupported, kIpv6AppliedOn, {{"selected", 1}}},
      {"neither group: no delay test", {200, R"({"proxies":{"GLOBAL":{}}})"}, {{1, {200, R"({"delay":80})"}}},
       true, kIpv6LineUnknown, kIpv6AppliedOn, {}},
      {"the group list cannot be read", {500, "{}"}, {{1, {200, R"({"delay":80})"}}}, false, kIpv6LineUnknown,
       kIpv6AppliedOff, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both services answer the direct probe with an address, so the local text is the same in each
    // case and differences come from the controller.
    Echoes echoes{StubHttp("::1", fixed(200, "2001:db8::1")), StubHttp("::1", fixed(200, "2001:db8::1"))};
    std::vector<std::string> encoded = {encoded_echo_url(echoes.first), encoded_echo_url(echoes.second)};
    Controller controller{c.proxies, c.delays, encoded, nullptr};
    controller.start();
    std::string secret(64, 'a');
    engine::ControllerEndpoint endpoint = stub_controller(*controller.http, secret, c.ipv6);
    Ipv6CheckEnv env = check_env(echoes.urls(), [&] { return std::optional(endpoint); });

    Ipv6Report report = ipv6_check_body(env);

    EXPECT_EQ(report, (Ipv6Report{std::string(kIpv6LocalSupported), std::string(c.line), std::string(c.applied)}));
    std::vector<std::string> expected;
    for (const auto& [group, n] : c.delay_tests) {
      // Pins the exact request target: the chosen group in the path, the encoded echo URL, then
      // the timeout in milliseconds.
      expected.push_back("/proxies/" + group + "/delay?url=" + encoded[n - 1] + "&timeout=6000");
    }
    std::vector<std::string> targets;
    for (const auto& r : controller.delay_requests()) {
      targets.push_back(r.target);
      EXPECT_EQ(r.authorization, "Bearer " + secret);
    }
    // Comparing the full list also proves that testing stops at the first success: with a delay of
    // 0 from service 1, service 2 must not appear.
    EXPECT_EQ(targets, expected);
  }
}

TEST(Ipv6Check, StackIsAvailableWhereAnIpv6SocketCanListen) {
  // This test's echo services listen on ::1, so the machine has an IPv6 stack.
  StubHttp v6("::1", fixed(200, ""));
  EXPECT_TRUE(ipv6_stack_available());
}

}  // namespace
}  // namespace network
