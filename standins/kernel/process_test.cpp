// The built kernel as a child process: configuration test, controller, traffic through the mixed
// port (direct and through a second kernel acting as an http or socks5 line), delay tests,
// connections, configuration changes and the scripted faults.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "standins/kernel/test_support.h"

namespace pelk::testing {
namespace {

// The common ground of the tests: one rule sends everything direct. It holds no ports and no
// secret; the tests that use RunningKernel read those from it.
json base_config() {
  return json{{"bind-address", "127.0.0.1"}, {"allow-lan", false}, {"mode", "rule"},
              {"log-level", "info"},         {"unified-delay", true}, {"rules", json::array({"MATCH,DIRECT"})}};
}

// The upstream kernel that plays the line server: it asks for credentials from everyone.
json upstream_config() {
  json c = base_config();
  // The same pair is written into the http and socks5 lines of client_config; changing it in one
  // place alone makes the upstream refuse them.
  c["authentication"] = json::array({"line-user:line-pass"});
  return c;
}

// A client-shaped configuration whose lines lead to the upstream kernel.
json client_config(std::uint16_t upstream_port) {
  // The order of the select group matters: DIRECT comes first, and the tests count on it being the
  // choice until another member is selected.
  json c = base_config();
  c["proxies"] = json::array(
      {{{"name", "via-http"}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", upstream_port},
        {"username", "line-user"}, {"password", "line-pass"}},
       {{"name", "via-socks"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", upstream_port},
        {"username", "line-user"}, {"password", "line-pass"}},
       {{"name", "far-vmess"}, {"type", "vmess"}, {"server", "127.0.0.1"}, {"port", 9}, {"uuid", "u"}}});
  c["proxy-groups"] = json::array(
      {{{"name", "CORVANE"}, {"type", "select"}, {"proxies", {"DIRECT", "via-http", "via-socks", "far-vmess"}}}});
  // The reject rule has to stand before MATCH, which takes every request that reaches it.
  c["rules"] = json::array({"DOMAIN-SUFFIX,blocked.test,REJECT", "MATCH,CORVANE"});
  return c;
}

// The unsigned 64-bit default also fixes the type that value returns; a missing key reads as 0.
// Tests compare this total before and after a request to learn whether it passed through a given
// kernel.
std::uint64_t upload_total(const RunningKernel& k) { return api_json(k, "/connections").value("uploadTotal", 0ull); }

std::string origin_url(const Origin& o, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(o.port()) + path;
}

// Runs the kernel with -t on one good document, several broken ones and a scripted refusal, and
// checks the exit status together with the text that names the reason.
TEST(TestMode, ExitCodeAndLinesFollowTheConfiguration) {
  struct Case {
    json config;
    // A null value means that no fault is scripted for this case.
    json control;
    int exit;
    const char* says;
  } cases[] = {
      {client_config(1080), nullptr, 0, "test is successful"},
      {json{{"proxies", {{{"name", "x"}, {"type", "quantum"}, {"server", "a"}, {"port", 1}}}}}, nullptr, 1,
       "unsupport proxy type: quantum"},
      {json{{"proxy-groups", {{{"name", "G"}, {"type", "select"}, {"proxies", {"ghost"}}}}}}, nullptr, 1,
       "'ghost' not found"},
      {json{{"rules", {"NOPE,a,DIRECT"}}}, nullptr, 1, "unsupported rule type NOPE"},
      {json{{"proxies", {{{"name", "x"}, {"type", "http"}, {"port", 1}}}}}, nullptr, 1, "key 'server' missing"},
      {client_config(1080), json{{"test_fail", "scripted refusal"}}, 1, "scripted refusal"},
  };
  for (const auto& c : cases) {
    KernelProcess p(c.config.dump(), {"-t", "-d", "{work}", "-f", "-"}, c.control);
    auto code = p.wait_exit(kAnswerLimit);
    // An empty optional means the process was still running at the limit, so this must stop the
    // test before *code is read.
    ASSERT_TRUE(code.has_value()) << c.config.dump();
    EXPECT_EQ(*code, c.exit) << p.output();
    EXPECT_NE(p.output().find(c.says), std::string::npos) << p.output();
    // A scripted refusal has to end with the same closing line as a real configuration error.
    if (c.exit != 0) {
      EXPECT_NE(p.output().find("test failed"), std::string::npos);
    }
  }
  // The cases above are JSON texts; this one makes sure that block-style YAML is read as well.
  KernelProcess yaml("mixed-port: 7890\nrules:\n  - MATCH,DIRECT\n", {"-t", "-d", "{work}", "-f", "-"});
  EXPECT_EQ(yaml.wait_exit(kAnswerLimit), 0) << yaml.output();
  // No value after 300 ms means the process is still there, which is what the scripted hang
  // promises.
  KernelProcess hang(client_config(1080).dump(), {"-t", "-d", "{work}", "-f", "-"}, json{{"test_hang", true}});
  EXPECT_FALSE(hang.wait_exit(300ms).has_value());  // killed by the destructor
}

TEST(CommandLine, VersionAndUnknownFlags) {
  KernelProcess v("", {"-v"});
  EXPECT_EQ(v.wait_exit(kAnswerLimit), 0);
  // The search includes the "v", so the version string has to begin with that letter.
  EXPECT_NE(v.output().find("pelk v"), std::string::npos);
  KernelProcess bad("", {"-x"});
  // 2 is the status that usage returns, distinct from the 1 of a refused configuration.
  EXPECT_EQ(bad.wait_exit(kAnswerLimit), 2);
}

TEST(Controller, AnswersOnlyWithTheSecret) {
  RunningKernel k(base_config());
  EXPECT_EQ(http_request(k.api, "GET", "/version").status, 401);
  EXPECT_EQ(http_request(k.api, "GET", "/version", {{"Authorization", "Bearer wrong"}}).status, 401);
  // The bare secret without the "Bearer " prefix is refused too, so the scheme is part of the
  // check.
  EXPECT_EQ(http_request(k.api, "GET", "/version", {{"Authorization", k.secret}}).status, 401);
  auto v = api(k, "GET", "/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_TRUE(json::parse(v.body).contains("version"));
  json configs = api_json(k, "/configs");
  // The controller reports the port actually in use, which the configuration from base_config did
  // not name.
  EXPECT_EQ(configs["mixed-port"], k.mixed);
  EXPECT_EQ(configs["mode"], "rule");
  // The tun section is present in the answer although the configuration has none.
  EXPECT_EQ(configs["tun"]["enable"], false);
  EXPECT_EQ(api(k, "GET", "/nowhere").status, 404);
  EXPECT_EQ(api(k, "GET", "/proxies/ghost").status, 404);
  // An unknown path gives 404, while a known path with a method it does not serve gives 405.
  EXPECT_EQ(api(k, "POST", "/configs").status, 405);
  // Searches across level and msg, so it pins the order of the record's fields and the quoting as
  // well as the text.
  EXPECT_NE(k.process->output().find("level=info msg=\"RESTful API listening at: 127.0.0.1:"), std::string::npos);
}

TEST(MixedPort, FetchesDirectByHttpConnectAndSocks5) {
  Origin origin;
  RunningKernel k(base_config());
  // A full URL in the request line is the plain form of an HTTP proxy request; the other two
  // clients set up a tunnel first and then talk to the origin through it.
  auto plain = http_request(k.mixed, "GET", origin_url(origin, "/plain"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "origin:/plain");

  Client tunnel(k.mixed);
  ASSERT_TRUE(tunnel.http_connect("127.0.0.1:" + std::to_string(origin.port())));
  EXPECT_EQ(tunnel.get("127.0.0.1", "/tunnel").body, "origin:/tunnel");

  Client socks(k.mixed);
  // The target is a name here, unlike the address literals above, so the kernel has to resolve it.
  ASSERT_TRUE(socks.socks5_connect("localhost", origin.port()));
  EXPECT_EQ(socks.get("localhost", "/socks").body, "origin:/socks");

  // One request for each of the three ways: a retry or a duplicate inside the kernel would raise
  // the count.
  EXPECT_EQ(origin.requests(), 3);
  json conns = api_json(k, "/connections");
  EXPECT_GT(conns["uploadTotal"].get<std::uint64_t>(), 0u);
  EXPECT_GT(conns["downloadTotal"].get<std::uint64_t>(), 0u);
  // A request line with only a path names no target host, so the proxy port answers 400 itself.
  EXPECT_EQ(http_request(k.mixed, "GET", "/not-a-proxy-request").status, 400);
}

TEST(MixedPort, AuthenticationGuardsBothProtocols) {
  Origin origin;
  json c = base_config();
  c["authentication"] = json::array({"alice:secret"});
  RunningKernel k(c);
  std::string url = origin_url(origin, "/a");
  auto refused = http_request(k.mixed, "GET", url);
  EXPECT_EQ(refused.status, 407);
  // A 407 answer has to name the scheme, or a client would not know how to authenticate.
  EXPECT_NE(refused.headers["proxy-authenticate"].find("Basic"), std::string::npos);
  // This request and the next differ only in the credentials they carry, so the change from 407 to
  // 200 comes from those alone.
  EXPECT_EQ(http_request(k.mixed, "GET", url, {{"Proxy-Authorization", "Basic YWxpY2U6d3Jvbmc="}}).status, 407);
  EXPECT_EQ(http_request(k.mixed, "GET", url, {{"Proxy-Authorization", "Basic YWxpY2U6c2VjcmV0"}}).status, 200);

  // Starts at 0, so the 0xff checked below must have come from the server: in SOCKS5 it means that
  // none of the offered methods is acceptable.
  unsigned char method = 0;
  Client no_auth(k.mixed);
  EXPECT_FALSE(no_auth.socks5_connect("127.0.0.1", origin.port(), "", "", &method));
  EXPECT_EQ(method, 0xff);
  Client wrong(k.mixed);
  EXPECT_FALSE(wrong.socks5_connect("127.0.0.1", origin.port(), "alice", "nope"));
  Client right(k.mixed);
  ASSERT_TRUE(right.socks5_connect("127.0.0.1", origin.port(), "alice", "secret"));
  EXPECT_EQ(right.get("127.0.0.1", "/b").status, 200);

  // Loopback clients listed in skip-auth-prefixes need no credentials.
  c["skip-auth-prefixes"] = json::array({"127.0.0.0/8"});
  // The authentication list is still in c, so a 200 without credentials can come only from the
  // exempted prefix.
  RunningKernel open(c);
  EXPECT_EQ(http_request(open.mixed, "GET", url).status, 200);
}

// The upstream kernel's upload counter serves as the witness: the origin's answer looks the same
// by every route, but the counter grows only when traffic went through the line.
TEST(Lines, SelectingALineSendsTheNextRequestThroughIt) {
  Origin origin;
  RunningKernel upstream(upstream_config());
  RunningKernel k(client_config(upstream.mixed));
  std::string url = origin_url(origin, "/x");

  EXPECT_EQ(http_request(k.mixed, "GET", url).status, 200);
  EXPECT_EQ(upload_total(upstream), 0u);  // DIRECT is selected first

  struct Step {
    const char* line;
  } steps[] = {{"via-http"}, {"via-socks"}};
  for (const auto& s : steps) {
    auto sel = api(k, "PUT", "/proxies/CORVANE", json{{"name", s.line}}.dump());
    EXPECT_EQ(sel.status, 204) << sel.body;
    EXPECT_EQ(api_json(k, "/proxies")["proxies"]["CORVANE"]["now"], s.line);
    // The total accumulates over both steps, so each step compares against a reading taken just
    // before its own request.
    std::uint64_t before = upload_total(upstream);
    auto got = http_request(k.mixed, "GET", url);
    EXPECT_EQ(got.status, 200) << s.line << "\n" << k.process->output();
    EXPECT_EQ(got.body, "origin:/x");
    EXPECT_GT(upload_total(upstream), before) << s.line << "\n" << upstream.process->output();
  }
  // The upstream's log must name the origin, which shows that it was the upstream that forwarded
  // the request there.
  EXPECT_NE(upstream.process->output().find("--> 127.0.0.1:" + std::to_string(origin.port())), std::string::npos);

  // Refusals: a member the group lacks, a group that is no selector, a body that is no JSON.
  EXPECT_EQ(api(k, "PUT", "/proxies/CORVANE", R"({"name":"ghost"})").status, 400);
  EXPECT_EQ(api(k, "PUT", "/proxies/via-http", R"({"name":"DIRECT"})").status, 400);
  EXPECT_EQ(api(k, "PUT", "/proxies/CORVANE", "nope").status, 400);
  EXPECT_EQ(api(k, "PUT", "/proxies/ghost", R"({"name":"DIRECT"})").status, 404);

  // A line behind wrong credentials fails the request instead of leaking it direct.
  json bad = client_config(upstream.mixed);
  // Entry 0 is via-http in client_config.
  bad["proxies"][0]["password"] = "wrong";
  RunningKernel k2(bad);
  // If this selection failed, DIRECT would still be chosen and the status below would say nothing
  // about the line.
  ASSERT_EQ(api(k2, "PUT", "/proxies/CORVANE", R"({"name":"via-http"})").status, 204);
  // The origin can be reached directly, so a fallback would show up as 200; 502 proves there was
  // none.
  EXPECT_EQ(http_request(k2.mixed, "GET", url).status, 502);
}

TEST(Lines, UnspokenProtocolsGoDirectOrFailAsScripted) {
  Origin origin;
  // No upstream runs in this test; port 1 merely fills the two lines that are not selected.
  RunningKernel k(client_config(1));
  ASSERT_EQ(api(k, "PUT", "/proxies/CORVANE", R"({"name":"far-vmess"})").status, 204);
  // No server was started for the vmess line either, so the 200 comes from the direct fallback
  // that the log line below announces.
  EXPECT_EQ(http_request(k.mixed, "GET", origin_url(origin, "/v")).status, 200);
  EXPECT_NE(k.process->output().find("protocol vmess is not spoken by this kernel build; forwarding direct"),
            std::string::npos);
  // The script is changed while the kernel runs, and the very next request has to follow it
  // without a restart.
  k.process->set_control(json{{"refuse_unsupported", true}});
  EXPECT_EQ(http_request(k.mixed, "GET", origin_url(origin, "/v")).status, 502);
}

TEST(Rules, RejectAndChainsShowInConnections) {
  Origin origin;
  RunningKernel upstream(upstream_config());
  RunningKernel k(client_config(upstream.mixed));
  Client blocked(k.mixed);
  // The host is a subdomain, so the suffix rule has to match more than the bare domain.
  EXPECT_FALSE(blocked.http_connect("www.blocked.test:443"));

  ASSERT_EQ(api(k, "PUT", "/proxies/CORVANE", R"({"name":"via-http"})").status, 204);
  // Kept in a variable so that the tunnel stays open while the controller is asked; a finished
  // connection would not be listed.
  Client held(k.mixed);
  ASSERT_TRUE(held.http_connect("localhost:" + std::to_string(origin.port())));
  json conns = api_json(k, "/connections");
  // The rejected attempt must not appear in the list, and the size has to be certain before
  // element 0 is read.
  ASSERT_EQ(conns["connections"].size(), 1u);
  json c = conns["connections"][0];
  // The chain runs from the line that carries the traffic outwards to the group that selected it.
  EXPECT_EQ(c["chains"], json::array({"via-http", "CORVANE"}));
  // The rule's name is reported as "Match", not in the configuration's spelling "MATCH".
  EXPECT_EQ(c["rule"], "Match");
  EXPECT_EQ(c["metadata"]["host"], "localhost");
  // The port is a string in this answer, not a number.
  EXPECT_EQ(c["metadata"]["destinationPort"], std::to_string(origin.port()));
  EXPECT_EQ(c["metadata"]["sourceIP"], "127.0.0.1");
  EXPECT_EQ(c["metadata"]["network"], "tcp");
  EXPECT_TRUE(c["start"].get<std::string>().ends_with("Z"));
}

TEST(Connections, ListedAndClosedOneByOneOrAll) {
  Origin origin;
  RunningKernel k(base_config());
  std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  Client a(k.mixed), b(k.mixed), c(k.mixed);
  ASSERT_TRUE(a.http_connect(authority));
  ASSERT_TRUE(b.http_connect(authority));
  ASSERT_TRUE(c.http_connect(authority));
  json list = api_json(k, "/connections")["connections"];
  ASSERT_EQ(list.size(), 3u);
  // Which of the three clients this id belongs to is unknown, so the checks below count closed
  // tunnels instead of naming one.
  std::string first = list[0]["id"];
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(api(k, "DELETE", "/connections/" + first).status, 204);
  // A second delete of the same id finds nothing, so the entry is gone by the time the first
  // answer arrives.
  EXPECT_EQ(api(k, "DELETE", "/connections/" + first).status, 404);
  EXPECT_EQ(api_json(k, "/connections")["connections"].size(), 2u);
  // The closed tunnel ends for its client: some reader sees the end of the stream.
  int ended = 0;
  for (Client* cl : {&a, &b, &c}) {
    // "Connection: close" makes the origin end the two live tunnels after answering, so read_all
    // returns for them as well; the deleted tunnel yields no bytes.
    cl->send("GET /after HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n");
  }
  for (Client* cl : {&a, &b, &c})
    if (cl->read_all().empty()) ++ended;
  // Exactly one: 0 would mean the delete closed nothing, 2 or 3 that it closed tunnels it was not
  // asked to.
  EXPECT_EQ(ended, 1);

  Client d(k.mixed), e(k.mixed);
  ASSERT_TRUE(d.http_connect(authority));
  ASSERT_TRUE(e.http_connect(authority));
  EXPECT_EQ(api(k, "DELETE", "/connections").status, 204);
  // Nothing was sent on these two, so read_all returns empty only because the kernel ended the
  // tunnels.
  EXPECT_TRUE(d.read_all().empty());
  EXPECT_TRUE(e.read_all().empty());
  EXPECT_EQ(api_json(k, "/connections")["connections"].size(), 0u);
}

TEST(Delay, MeasuresARealRequestThroughTheLine) {
  Origin origin;
  RunningKernel upstream(upstream_config());
  RunningKernel k(client_config(upstream.mixed));
  // Tests that are to be answered get the kernel's longest limit short of the caller's own, so
  // only the answer decides however slowly a loaded machine runs the chain of processes.
  const std::string answered = "&timeout=" + std::to_string((kAnswerLimit / 2).count());
  std::string url = "/proxies/via-http/delay?url=" + origin_url(origin, "/generate_204") + "&expected=204" + answered;
  std::uint64_t before = upload_total(upstream);
  // Read before the request is sent, so the span measured here encloses the kernel's own
  // measurement and can serve as its upper bound.
  const auto asked = std::chrono::steady_clock::now();
  auto d = api(k, "GET", url);
  // Rounded up, as the kernel rounds a measurement under a millisecond up to one.
  const auto took = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  ASSERT_EQ(d.status, 200) << d.body << k.process->output();
  int delay = json::parse(d.body)["delay"];
  // Milliseconds of the request itself: more than nothing, and within the time the whole test took.
  EXPECT_GT(delay, 0);
  EXPECT_LE(delay, took.count());
  // The measurement has to travel through the line and not go to the origin directly.
  EXPECT_GT(upload_total(upstream), before);
  json history = api_json(k, "/proxies/via-http")["history"];
  ASSERT_FALSE(history.empty());
  // The value returned is also the one recorded last for the proxy.
  EXPECT_EQ(history.back()["delay"], delay);

  // Pins which failure gets which status: 503 when the request fails or brings an unexpected
  // status, 504 when the limit runs out, 404 for an unknown proxy, 400 for a missing url or a
  // timeout that is no number. The case without a url uses answered.substr(1), which drops the
  // leading "&" so that the query starts with timeout.
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/proxies/via-socks/delay?url=" + origin_url(origin, "/generate_204") + answered, 200},
      {"/proxies/CORVANE/delay?url=" + origin_url(origin, "/generate_204") + "&expected=204" + answered, 200},
      {"/proxies/via-http/delay?url=" + origin_url(origin, "/generate_204") + "&expected=200" + answered, 503},
      // The origin answers only after 2 s: the kernel's limit runs out first.
      {"/proxies/via-http/delay?url=" + origin_url(origin, "/slow") + "&timeout=300", 504},
      {"/proxies/via-http/delay?url=http%3A%2F%2F127.0.0.1%3A1%2F" + answered, 503},
      // A peer that speaks no TLS (the controller itself) fails the handshake.
      {"/proxies/via-http/delay?url=https://127.0.0.1:" + std::to_string(k.api) + "/generate_204" + answered, 503},
      {"/proxies/ghost/delay?url=" + origin_url(origin, "/generate_204") + answered, 404},
      {"/proxies/via-http/delay?" + answered.substr(1), 400},
      {"/proxies/via-http/delay?url=" + origin_url(origin, "/generate_204") + "&timeout=soon", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(api(k, "GET", c.target).status, c.status) << c.target;
}

TEST(Delay, ScriptedAnswers) {
  RunningKernel k(client_config(1));
  // Names under .invalid are reserved and never resolve, so an answer with a delay can come only
  // from the script.
  std::string url = "/proxies/CORVANE/delay?url=https%3A%2F%2Fexample.invalid%2Fgenerate_204&expected=204&timeout=10000";
  k.process->set_control(json{{"delay_ms", 9999}});
  EXPECT_EQ(json::parse(api(k, "GET", url).body)["delay"], 9999);
  k.process->set_control(json{{"delay_status", 504}});
  EXPECT_EQ(api(k, "GET", url).status, 504);
  k.process->set_control(json{{"delay_body", "{\"delay\": 0}"}});
  // Compared as raw text: the scripted body is passed on as it stands, even with a delay of 0.
  EXPECT_EQ(api(k, "GET", url).body, "{\"delay\": 0}");
  // The kernel waits far longer than the caller, so the caller's time-out comes first.
  k.process->set_control(json{{"delay_sleep_ms", 20000}, {"delay_ms", 5}});
  // Status 0 is how the client reports that it gave up before any answer came.
  EXPECT_EQ(api(k, "GET", url, "", 500ms).status, 0);
}

TEST(Delay, ScriptedPerProxyDelaysServeTestsAndGroupChecks) {
  json config = client_config(1);
  // The short interval makes the group check again soon, so it picks up a script that is set only
  // after the start.
  config["proxy-groups"].push_back(json{{"name", "AUTO"},
                                        {"type", "url-test"},
                                        {"url", "https://example.invalid/generate_204"},
                                        {"interval", 1},
                                        {"proxies", {"via-http", "via-socks", "far-vmess"}}});
  RunningKernel k(config);
  // 40 is the lowest of the three, so via-socks must win. It is neither the first nor the last
  // member, so a choice by position would fail the test.
  k.process->set_control(json{{"proxy_delay_ms", {{"via-http", 90}, {"via-socks", 40}, {"far-vmess", 150}}}});
  auto delay = [&](const std::string& name) {
    return json::parse(api(k, "GET", "/proxies/" + name + "/delay?url=https%3A%2F%2Fexample.invalid%2F&timeout=1000")
                           .body)["delay"];
  };
  EXPECT_EQ(delay("via-http"), 90);
  EXPECT_EQ(delay("far-vmess"), 150);
  // The url-test group's own checks read the same script and settle on the fastest member.
  std::string now;
  // Polls because the group checks on its own schedule, and checks made before the script was set
  // may have given another result. The loop ends at the first match or at the limit.
  for (auto end = std::chrono::steady_clock::now() + kAnswerLimit;
       now != "via-socks" && std::chrono::steady_clock::now() < end;) {
    now = api_json(k, "/proxies/AUTO").value("now", "");
    if (now != "via-socks") std::this_thread::sleep_for(50ms);
  }
  // Repeats the comparison outside the loop, so running out of time counts as a failure.
  EXPECT_EQ(now, "via-socks");
}

TEST(Configs, PutAppliesInPlaceAndRefusesBadDocuments) {
  Origin origin;
  RunningKernel upstream(upstream_config());
  RunningKernel k(client_config(upstream.mixed));
  // Opened before the first PUT and held across it, to show that replacing the configuration
  // leaves live connections alone.
  Client held(k.mixed);
  ASSERT_TRUE(held.http_connect("127.0.0.1:" + std::to_string(origin.port())));

  json next = client_config(upstream.mixed);
  next["proxies"].push_back({{"name", "new-line"}, {"type", "socks5"}, {"server", "127.0.0.1"},
                             {"port", upstream.mixed}, {"username", "line-user"}, {"password", "line-pass"}});
  // DIRECT is no longer a member, so the group has to give up its earlier choice.
  next["proxy-groups"][0]["proxies"] = json::array({"new-line", "via-http"});
  // The current port is repeated so that the requests after the PUT still reach the kernel on
  // k.mixed.
  next["mixed-port"] = k.mixed;
  auto put = api(k, "PUT", "/configs?force=true", json{{"path", ""}, {"payload", next.dump()}}.dump());
  EXPECT_EQ(put.status, 204) << put.body;
  json proxies = api_json(k, "/proxies")["proxies"];
  EXPECT_EQ(proxies["CORVANE"]["all"], json::array({"new-line", "via-http"}));
  EXPECT_TRUE(proxies.contains("new-line"));
  EXPECT_EQ(api_json(k, "/connections")["connections"].size(), 1u);  // live connections stay
  ASSERT_EQ(api(k, "PUT", "/proxies/CORVANE", R"({"name":"new-line"})").status, 204);
  std::uint64_t before = upload_total(upstream);
  EXPECT_EQ(http_request(k.mixed, "GET", origin_url(origin, "/n")).status, 200);
  EXPECT_GT(upload_total(upstream), before);

  // Differs from the accepted document in one proxy type, so the refusal can be traced to that.
  json broken = next;
  broken["proxies"][0]["type"] = "quantum";
  auto refused = api(k, "PUT", "/configs", json{{"payload", broken.dump()}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("quantum"), std::string::npos);
  // The bad document must be refused as a whole, leaving the lines from the PUT before it in
  // place.
  EXPECT_TRUE(api_json(k, "/proxies")["proxies"].contains("new-line"));  // unchanged
  EXPECT_EQ(api(k, "PUT", "/configs", "{}").status, 400);

  // A configuration named by path is read from the work directory only.
  std::ofstream(k.process->work_dir() + "/work/next.json") << next.dump();
  EXPECT_EQ(api(k, "PUT", "/configs", R"({"path":"next.json"})").status, 204);
  // The third path begins inside the directory and climbs out later: sub/../../control.json comes
  // down to ../control.json, so looking at the start of the path would not be enough.
  for (const char* outside : {"/etc/hostname", "../control.json", "sub/../../control.json"})
    EXPECT_EQ(api(k, "PUT", "/configs", json{{"path", outside}}.dump()).status, 400) << outside;

  k.process->set_control(json{{"put_config_status", 500}});
  // The same document was accepted above, so the 500 comes from the script.
  EXPECT_EQ(api(k, "PUT", "/configs", json{{"payload", next.dump()}}.dump()).status, 500);
}

TEST(Configs, PatchSwitchesTunAndMode) {
  json c = base_config();
  c["tun"] = {{"enable", false}, {"stack", "gvisor"}, {"mtu", 1500}, {"auto-route", true}};
  RunningKernel k(c);
  json tun = api_json(k, "/configs")["tun"];
  EXPECT_EQ(tun["mtu"], 1500);
  // The type is checked besides the value, since 1500.0 would compare equal to 1500.
  EXPECT_TRUE(tun["mtu"].is_number_integer());
  EXPECT_EQ(tun["auto-route"], true);

  EXPECT_EQ(api(k, "PATCH", "/configs", R"({"tun":{"enable":true}})").status, 204);
  EXPECT_EQ(api_json(k, "/configs")["tun"]["enable"], true);
  EXPECT_EQ(api(k, "PATCH", "/configs", R"({"mode":"global"})").status, 204);
  EXPECT_EQ(api_json(k, "/configs")["mode"], "global");
  // Unknown values are refused with 400, for the mode as well as for the stack inside tun.
  EXPECT_EQ(api(k, "PATCH", "/configs", R"({"mode":"sideways"})").status, 400);
  EXPECT_EQ(api(k, "PATCH", "/configs", R"({"tun":{"stack":"warp"}})").status, 400);

  k.process->set_control(json{{"patch_tun_ignored", true}});
  EXPECT_EQ(api(k, "PATCH", "/configs", R"({"tun":{"enable":false}})").status, 204);
  // The request above was answered with 204 although nothing changed. A caller learns the real
  // state only by reading the configuration back.
  EXPECT_EQ(api_json(k, "/configs")["tun"]["enable"], true);
}

TEST(Faults, ScriptedExitCrashAndSignals) {
  RunningKernel exits(base_config(), json{{"exit_after_ms", 200}, {"exit_code", 3}});
  EXPECT_EQ(exits.process->wait_exit(kAnswerLimit), 3);
  RunningKernel crashes(base_config(), json{{"crash_after_ms", 200}});
  // A death by signal is reported as 128 plus its number: 6 for SIGABRT on Linux, so 134.
  EXPECT_EQ(crashes.process->wait_exit(kAnswerLimit), 128 + SIGABRT);
  RunningKernel panics(base_config());
  // Set after the start, unlike the two timed faults above, so this goes through the kernel's
  // periodic look at its control file.
  panics.process->set_control(json{{"panic", true}});
  EXPECT_EQ(panics.process->wait_exit(kAnswerLimit), 2);
  // The searched text runs across the line break, so the reason and the signal line must follow
  // each other directly.
  EXPECT_NE(panics.process->output().find("panic: runtime error: invalid memory address or nil pointer dereference\n"
                                          "[signal SIGSEGV"),
            std::string::npos);
  EXPECT_NE(panics.process->output().find("goroutine 214 [running]:"), std::string::npos);
  // Told to end at a moment the test chooses, with the code it names.
  RunningKernel ended(base_config());
  ended.process->set_control(json{{"exit_now", true}, {"exit_code", 4}});
  EXPECT_EQ(ended.process->wait_exit(kAnswerLimit), 4);
  EXPECT_NE(ended.process->output().find("Exiting with code 4 as the control file asks"), std::string::npos);
  RunningKernel stopped(base_config());
  stopped.process->signal(SIGTERM);
  // A kernel that is told to stop leaves with 0, which sets it apart from a death by the signal
  // itself.
  EXPECT_EQ(stopped.process->wait_exit(kAnswerLimit), 0);
  // The last argument is false for kernels whose controller will not be ready at once; this one
  // exits before it would open a controller.
  RunningKernel refused(base_config(), json{{"run_fail", "scripted start failure"}}, false);
  EXPECT_EQ(refused.process->wait_exit(kAnswerLimit), 1);
  EXPECT_NE(refused.process->output().find("Parse config error: scripted start failure"), std::string::npos);
}

// Wake-ups of every thread of `pid` so far.
long wake_ups(pid_t pid) {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

// An idle kernel sleeps: only a kernel whose environment names a control file looks at it.
TEST(Idle, OnlyANamedControlFileIsWatched) {
  // Uses KernelProcess directly because its last argument decides whether a control file is named;
  // the ports, the controller address and the secret therefore have to be filled in here.
  for (bool named : {false, true}) {
    json config = base_config();
    const std::uint16_t api = free_port();
    const std::string secret = random_secret();
    config["mixed-port"] = free_port();
    config["external-controller"] = "127.0.0.1:" + std::to_string(api);
    config["secret"] = secret;
    KernelProcess kernel(config.dump(), {"-d", "{work}", "-f", "-"}, nullptr, named);
    const auto end = std::chrono::steady_clock::now() + kAnswerLimit;
    // Waits for readiness but gives up early if the process has died, which would otherwise look
    // like a slow start until the limit.
    while (!wait_ready(api, secret, 100ms)) {
      ASSERT_FALSE(kernel.wait_exit(0ms).has_value()) << kernel.output();
      ASSERT_TRUE(std::chrono::steady_clock::now() < end) << kernel.output();
    }
    // Read only once the controller answers, so the work of starting up stays out of the count.
    const long before = wake_ups(kernel.pid());
    std::this_thread::sleep_for(2s);
    // One look every 100 ms makes about 20 in two seconds. The threshold of 5 leaves room for a
    // loaded machine on one side and a few stray wake-ups on the other.
    const long woken = wake_ups(kernel.pid()) - before;
    // Named, it looks ten times a second; unnamed, nothing at all is due in two seconds.
    if (named)
      EXPECT_GE(woken, 5) << "the watch of a named control file";
    else
      EXPECT_LT(woken, 5) << "an idle kernel without a control file";
  }
}

TEST(Faults, ControllerReadinessAndAnswers) {
  // The controller cannot answer before its delay has passed since the launch, which came after
  // this moment; however late the answer comes on a loaded machine, it does come.
  const auto launched = std::chrono::steady_clock::now();
  RunningKernel late(base_config(), json{{"controller_delay_ms", 2000}}, false);
  EXPECT_TRUE(wait_ready(late.api, late.secret, kAnswerLimit));
  EXPECT_GE(std::chrono::steady_clock::now() - launched, 2000ms);

  RunningKernel never(base_config(), json{{"controller_refuse", true}}, false);
  // Half a second without readiness stands for a refusal here; the process itself is still
  // expected to run.
  EXPECT_FALSE(wait_ready(never.api, never.secret, 500ms));

  RunningKernel k(base_config());
  // One byte over 2 MiB: 2,097,153.
  k.process->set_control(json{{"answer_size_bytes", 2 * 1024 * 1024 + 1}});
  auto big = api(k, "GET", "/connections");
  EXPECT_EQ(big.body.size(), 2u * 1024 * 1024 + 1);
  // With exceptions turned off, the parser returns a discarded value for bad text, so this checks
  // that the enlarged answer is still valid JSON.
  EXPECT_FALSE(json::parse(big.body, nullptr, false).is_discarded());
  k.process->set_control(json{{"controller_status", 500}});
  EXPECT_EQ(api(k, "GET", "/version").status, 500);
  k.process->set_control(json{{"controller_hang", true}});
  // As in the scripted delay test, 0 means that the caller's own limit ran out with no answer.
  EXPECT_EQ(api(k, "GET", "/version", "", 400ms).status, 0);
}

TEST(Tunnels, ForwardATcpPortToItsTarget) {
  Origin origin;
  std::uint16_t port = 0;
  // The configuration is built by a lambda that also stores the chosen port in the outer variable,
  // so that the client below can connect to it.
  RunningKernel k([&] {
    json c = base_config();
    port = free_port();
    // The tunnel is declared for tcp and udp, but the checks below use only tcp.
    c["tunnels"] = json::array({{{"network", {"tcp", "udp"}}, {"address", "127.0.0.1:" + std::to_string(port)},
                                 {"target", "127.0.0.1:" + std::to_string(origin.port())}, {"proxy", "DIRECT"}}});
    return c;
  });
  Client t(port);
  ASSERT_TRUE(t.connected());
  // No proxy handshake comes first: the client speaks to the listening port as if it were the
  // origin, and the kernel supplies the target from the configuration.
  EXPECT_EQ(t.get("127.0.0.1", "/tunnel").body, "origin:/tunnel");
}

}  // namespace
}  // namespace pelk::testing
