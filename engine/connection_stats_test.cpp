/*
 * Feeds hand-made kernel answers and chosen times into connection_stats_from to pin the rate
 * arithmetic and the tolerant reading of fields. The last test takes the whole path through a
 * running test kernel, including the refusals that must come before any request. Each test owns
 * its Telemetry, so the first sample in it has no predecessor.
 */
#include "engine/connection_stats.h"

#include <gtest/gtest.h>

#include "engine/engine_state.h"
#include "engine/test_kernel.h"

namespace engine {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(ConnectionStats, RatesComeFromTwoSamplesOfTheSameKernelRun) {
  engine::Telemetry telemetry;
  auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  auto first = connection_stats_from("s1", json{{"uploadTotal", 1000}, {"downloadTotal", 500}}, telemetry, t0);
  // There is no earlier sample, so the rate is 0 and not 1000 bytes over an unknown time.
  EXPECT_EQ(first["uploadRate"], 0.0);
  EXPECT_EQ(first["downloadRate"], 0.0);

  auto second = connection_stats_from("s1", json{{"uploadTotal", 4000}, {"downloadTotal", 200}}, telemetry, t0 + 1500ms);
  // (4000 - 1000) bytes over 1.5 s is 2000 bytes per second.
  EXPECT_DOUBLE_EQ(second["uploadRate"].get<double>(), 2000.0);
  EXPECT_DOUBLE_EQ(second["downloadRate"].get<double>(), 0.0);  // a total that went down

  // Same instant: divided by a millisecond, never by zero.
  auto third = connection_stats_from("s1", json{{"uploadTotal", 4001}, {"downloadTotal", 200}}, telemetry, t0 + 1500ms);
  // One more byte over the minimum of 0.001 s gives 1000.
  EXPECT_DOUBLE_EQ(third["uploadRate"].get<double>(), 1000.0);

  // A new kernel run starts again at zero.
  auto restarted = connection_stats_from("s2", json{{"uploadTotal", 9000}, {"downloadTotal", 9000}}, telemetry, t0 + 3s);
  // The totals are higher than in the last "s1" sample, so only the session comparison keeps this
  // at 0; without it the rate would be (9000 - 4001) / 1.5.
  EXPECT_EQ(restarted["uploadRate"], 0.0);
  EXPECT_EQ(restarted["session"], "s2");
  // A rate of zero has to stay a floating-point number in the JSON, so the field keeps one type.
  EXPECT_TRUE(restarted["uploadRate"].is_number_float());
}

TEST(ConnectionStats, ConnectionsAreCappedAndReadLeniently) {
  engine::Telemetry telemetry;
  json list = json::array();
  for (int i = 0; i < 350; ++i) list.push_back({{"id", "c" + std::to_string(i)}});
  // Mixes good and bad values in one entry: the negative download becomes 0, the number 7 is left
  // out of the chains, and the numeric port is written as text.
  list[0] = {{"id", "a-1"},
             {"upload", 12},
             {"download", -3},
             {"chains", {7, "line-a", "CORVANE"}},
             {"metadata", {{"host", "example.com"}, {"network", "tcp"}, {"destinationIP", "1.2.3.4"}, {"destinationPort", 443}}}};
  list[1] = "not an object";
  list[2] = {{"metadata", {{"destinationPort", "8443"}}}};
  auto stats = connection_stats_from("s", json{{"uploadTotal", -5}, {"downloadTotal", 1.5}, {"connections", list}}, telemetry,
                                     std::chrono::steady_clock::now());
  EXPECT_EQ(stats["uploadTotal"], 0);
  EXPECT_EQ(stats["downloadTotal"], 0);
  EXPECT_EQ(stats["connectionCount"], 350);
  // The list stops at 200 entries while connectionCount above still reports all 350.
  ASSERT_EQ(stats["connections"].size(), 200u);
  EXPECT_EQ(stats["connections"][0].dump(),
            R"({"id":"a-1","host":"example.com","destination":"1.2.3.4:443","network":"tcp","upload":12,"download":0,"chains":["line-a","CORVANE"]})");
  EXPECT_EQ(stats["connections"][1].dump(),
            R"({"id":"","host":"","destination":":null","network":"","upload":0,"download":0,"chains":[]})");
  // A port given as a string is used as it is, without JSON quotes; the missing address leaves
  // nothing before the colon.
  EXPECT_EQ(stats["connections"][2]["destination"], ":8443");

  auto odd = connection_stats_from("s", json{{"connections", "none"}}, telemetry, std::chrono::steady_clock::now());
  EXPECT_EQ(odd["connectionCount"], 0);
  EXPECT_TRUE(odd["connections"].empty());
}

TEST(ConnectionStats, CloseChecksSessionBeforeIdAndAcceptsAVanishedConnection) {
  EXPECT_TRUE(valid_close_id("a-Z-9"));
  EXPECT_TRUE(valid_close_id(std::string(100, 'x')));
  // One bad id for each rule: empty, one character too long, a dot, a space and a letter outside
  // ASCII.
  for (std::string bad : {std::string(), std::string(101, 'x'), std::string("a.b"), std::string("a b"), std::string("é")})
    EXPECT_FALSE(valid_close_id(bad)) << bad;

  engine::Runtime engine;
  tun_service::Runtime service;
  engine::Telemetry telemetry;
  // With both runtimes in their initial state there is no endpoint, and that is reported before
  // the session "s" is even compared.
  EXPECT_EQ(connection_stats(engine, service, telemetry).error().text, kKernelNotRunning);
  EXPECT_EQ(connection_close(engine, service, "s", "x").error().text, kKernelNotRunning);

  testing::RunningKernel kernel;
  ASSERT_TRUE(kernel.ready());
  auto session = std::make_shared<ServiceSession>();
  session->endpoint = kernel.runtime.endpoint;
  session->config = kernel.runtime.text;
  // Publishing the session in the service's state is what lets both calls find the test kernel;
  // the engine runtime stays untouched.
  service.service_session->session = session;
  const auto& current = kernel.runtime.endpoint.session;
  // Session and id are both wrong, and the session's error must win. The next line repeats the bad
  // id with the right session to reach the id check.
  EXPECT_EQ(connection_close(engine, service, "0123456789abcdef", "bad.id").error().text, kConnectionSessionChanged);
  EXPECT_EQ(connection_close(engine, service, current, "bad.id").error().text, kConnectionIdInvalid);
  // The id is well formed but belongs to no connection opened here; a 404 for it counts as closed.
  EXPECT_TRUE(connection_close(engine, service, current, "gone-already"));
  auto stats = connection_stats(engine, service, telemetry);
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ((*stats)["session"], current);
  EXPECT_EQ((*stats)["connectionCount"], 0);
}

}  // namespace
}  // namespace engine
