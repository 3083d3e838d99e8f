// Starts the real shell program (around the fixture front end) under a virtual display and
// drives it through its page: bridge round trips, the served policy, the window permissions,
// events between windows, storage across restarts and a foreign page framed inside ours.
// GCC 12 reports false null dereferences inside Boost.Asio 1.74's scheduler once inlined.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <utility>  // Boost.Asio 1.74 uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "platform/fakes/temp_dir.h"
#include "platform/shell/testing/reporting_process.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kPageTimeout = 90s;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string content(static_cast<std::size_t>(fs::file_size(p)), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  return content;
}

std::string sha256_source(const std::string& content) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The shell program with its standard output read line by line.
class ShellProcess : public platform::shell::testing::ReportingProcess {
 public:
  ShellProcess(const fs::path& home, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& extra_env = {},
               const std::string& stderr_file = {})
      : ReportingProcess(CORVANE_SHELL_FIXTURE, args, env(home, extra_env), 10s, stderr_file) {}

  std::optional<json> wait_for(const std::function<bool(const json&)>& match,
                               std::chrono::seconds timeout = kPageTimeout) {
    return ReportingProcess::wait_for(match, timeout);
  }
  std::optional<json> step(const std::string& name, std::chrono::seconds timeout = kPageTimeout) {
    return ReportingProcess::step(name, timeout);
  }

 private:
  static std::vector<std::pair<std::string, std::string>> env(
      const fs::path& home, const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::pair<std::string, std::string>> all{{"CORVANE_DATA_DIR", (home / "data").string()},
                                                         {"CORVANE_CACHE_DIR", (home / "cache").string()},
                                                         {"XDG_CONFIG_HOME", (home / "config").string()}};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

// A foreign origin on loopback: an HTTPS server whose page tries to call the bridge from inside
// our page's frame and reports what happened to its own server.
class ForeignServer {
 public:
  explicit ForeignServer(const fs::path& dir) : ssl_(asio::ssl::context::tls_server) {
    cert_ = dir / "cert.pem";
    const fs::path key = dir / "key.pem";
    const std::string command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' "
        ">/dev/null 2>&1",
        key.string(), cert_.string());
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
    ssl_.use_certificate_chain_file(cert_.string());
    ssl_.use_private_key_file(key.string(), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~ForeignServer() {
    io_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  const fs::path& cert() const { return cert_; }
  // Every path requested so far.
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

  std::optional<std::string> wait_result(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return result_.has_value(); });
    return result_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      serve(std::move(socket));
      accept();
    });
  }

  void serve(asio::ip::tcp::socket socket) {
    try {
      asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), ssl_);
      stream.handshake(asio::ssl::stream_base::server);
      std::string request;
      asio::read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n");
      const auto path_start = request.find(' ') + 1;
      const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
      std::string body = "ok";
      std::string type = "text/plain";
      {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
      }
      if (path.rfind("/result", 0) == 0) {
        std::lock_guard lock(mutex_);
        result_ = path;
        cv_.notify_all();
      } else {
        type = "text/html";
        body = R"(<!doctype html><html><body><script>
(async () => {
  let outcome = "unknown";
  try {
    const r = await fetch("ipc://localhost/report", {method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify({step: "iframe-invoked"})});
    outcome = "status-" + r.status;
  } catch (e) { outcome = "blocked"; }
  let parentAccess = "open";
  try { void parent.document.title; } catch (e) { parentAccess = "denied"; }
  const identity = typeof window.__CORVANE__;
  await fetch("/result?fetch=" + outcome + "&parent=" + parentAccess + "&identity=" + identity);
})();
</script></body></html>)";
      }
      const std::string response = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
          type, body.size(), body);
      asio::write(stream, asio::buffer(response));
      boost::system::error_code ignored;
      stream.shutdown(ignored);
    } catch (const std::exception&) {
    }
  }

  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  fs::path cert_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> result_;
  std::vector<std::string> paths_;
};

std::vector<std::string> directive(const std::string& policy, const std::string& name) {
  std::vector<std::string> sources;
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    std::string part = policy.substr(start, end - start);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && part[i] == ' ') ++i;
      std::size_t j = i;
      while (j < part.size() && part[j] != ' ') ++j;
      if (j > i) words.push_back(part.substr(i, j - i));
      i = j;
    }
    if (!words.empty() && words[0] == name) return {words.begin() + 1, words.end()};
    start = end + 1;
  }
  return sources;
}

TEST(ShellGtk, PageInvokesCommandsUnderTheServedPolicyAndPermissions) {
  platform::TempDir home;
  ShellProcess shell(home.path(), {});
  const auto done = shell.step("done");
  ASSERT_TRUE(done.has_value()) << "the page never finished";

  const auto start = shell.step("start");
  EXPECT_EQ(start->at("label"), "main");
  EXPECT_EQ(start->at("inShell"), true);

  const auto echo = shell.step("echo");
  EXPECT_EQ(echo->at("ok"), true);
  EXPECT_EQ(echo->at("result"), (json{{"value", 42}, {"text", "岚帆"}}));

  const auto policy = shell.step("policy");
  const std::string header = policy->at("policy");
  const fs::path dist = CORVANE_FIXTURE_DIST;
  EXPECT_EQ(directive(header, "script-src"),
            (std::vector<std::string>{"'self'", sha256_source(read_file(dist / "assets/app.js")),
                                      sha256_source(read_file(dist / "assets/worker.mjs"))}));
  EXPECT_EQ(directive(header, "style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(directive(header, "frame-src"), (std::vector<std::string>{"https:"}));
  const auto connect = directive(header, "connect-src");
  EXPECT_EQ(connect.front(), "ipc:");
  // The browser tests' loopback bridge is no place the program's pages may reach.
  EXPECT_EQ(std::find(connect.begin(), connect.end(), "http://ipc.localhost"), connect.end());
  EXPECT_EQ(policy->at("directive"), "connect-src");
  EXPECT_EQ(policy->at("type"), "text/html");
  EXPECT_EQ(shell.step("connect-self")->at("result"), "refused");

  const auto minimize = shell.step("minimize");
  EXPECT_EQ(minimize->at("ok"), false);
  EXPECT_NE(minimize->at("error").get<std::string>().find("window.minimize not allowed"),
            std::string::npos);
  EXPECT_EQ(shell.step("hide")->at("ok"), false);
  EXPECT_EQ(shell.step("drag")->at("ok"), true);
  const auto version = shell.step("version");
  EXPECT_EQ(version->at("result"), "3.0.3");

  // Centred on the 1280 x 800 virtual screen at 1120 x 740, and never smaller than 820 x 580.
  EXPECT_EQ(shell.step("size")->at("result"), (json{{"width", 1120}, {"height", 740}}));
  EXPECT_EQ(shell.step("position")->at("result"), (json{{"x", 80}, {"y", 30}}));
  EXPECT_EQ(shell.step("shrunk")->at("result"), (json{{"width", 820}, {"height", 580}}));

  const auto event = shell.wait_for([](const json& r) {
    return r.value("step", "") == "event" && r.value("name", "") == "fixture-event";
  });
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->at("payload"), (json{{"n", 1}}));
  EXPECT_EQ(event->at("window"), "main");
}

// The start-up benchmark reads this diagnostic: asked for, it is one line naming the page's first
// command (the fixture's first is a "report"), written however many commands follow; not asked
// for, the shell writes nothing of the kind.
TEST(ShellGtk, TheFirstAnsweredCommandIsReportedOnlyWhenAsked) {
  const std::string line = "diagnostic: first command answered: ";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"asked", {{"CORVANE_REPORT_FIRST_ANSWER", "1"}}, {line + "report"}},
      {"not asked", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TempDir home;
    const fs::path err = home.path() / "stderr.txt";
    {
      ShellProcess shell(home.path(), {}, c.env, err.string());
      ASSERT_TRUE(shell.step("done").has_value()) << "the page never finished";
    }
    std::vector<std::string> reported;
    std::istringstream text(read_file(err));
    for (std::string l; std::getline(text, l);) {
      if (l.find("first command answered") != std::string::npos) reported.push_back(l);
    }
    EXPECT_EQ(reported, c.expected);
  }
}

// A further window of the application shares the main window's web process; making it that way
// raises no GLib critical.
TEST(ShellGtk, SupportWindowsGetTheirSetAndOtherWindowsOnlyProgramCommands) {
  struct Case {
    std::string label;
    bool support;
  } cases[] = {{"support-player-menu-cached", true}, {"helper", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    platform::TempDir home;
    const fs::path err = home.path() / "stderr.txt";
    ShellProcess shell(home.path(), {"--query", "support=" + c.label}, {}, err.string());
    ASSERT_TRUE(shell.step("support-done").has_value());
    {
      std::istringstream text(read_file(err));
      for (std::string line; std::getline(text, line);) {
        EXPECT_EQ(line.find("CRITICAL"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(shell.step("create")->at("ok"), true);
    EXPECT_EQ(shell.step("support-start")->at("label"), c.label);
    EXPECT_EQ(shell.step("support-start")->at("window"), c.label);
    EXPECT_EQ(shell.step("support-emit")->at("ok"), c.support);
    EXPECT_EQ(shell.step("support-hide")->at("ok"), c.support);
    EXPECT_EQ(shell.step("support-create")->at("ok"), false);
    EXPECT_EQ(shell.step("support-minimize")->at("ok"), false);
    const auto echo = shell.step("support-echo");
    EXPECT_EQ(echo->at("ok"), true);
    EXPECT_EQ(echo->at("result"), (json{{"from", c.label}}));
    if (c.support) {
      const auto event = shell.wait_for([](const json& r) {
        return r.value("step", "") == "event" && r.value("name", "") == "support-ready";
      });
      ASSERT_TRUE(event.has_value());
      EXPECT_EQ(event->at("window"), "main");
      EXPECT_EQ(event->at("payload"), (json{{"from", c.label}}));
    }
  }
}

TEST(ShellGtk, LocalStorageSurvivesARestart) {
  platform::TempDir home;
  for (int run = 0; run < 2; ++run) {
    ShellProcess shell(home.path(), {"--query", "quit=1"});
    const auto storage = shell.step("storage");
    ASSERT_TRUE(storage.has_value());
    EXPECT_EQ(storage->at("before"), run);
    EXPECT_EQ(shell.wait_exit(30s), 0);
  }
}

TEST(ShellGtk, ClosingTheOnlyWindowEndsTheProgramWhenNothingPreventsIt) {
  platform::TempDir home;
  ShellProcess shell(home.path(), {"--query", "close=1"});
  ASSERT_TRUE(shell.step("done").has_value());
  EXPECT_EQ(shell.wait_exit(30s), 0);
}

TEST(ShellGtk, AForeignPageInAFrameCannotInvoke) {
  platform::TempDir home;
  ForeignServer server(home.path());
  const std::string frame = fmt::format("https://127.0.0.1:{}/", server.port());
  ShellProcess shell(home.path(), {"--query", "frame=" + frame, "--trust-cert",
                                 server.cert().string(), "127.0.0.1"});
  ASSERT_TRUE(shell.step("done").has_value());
  const auto result = server.wait_result(kPageTimeout);
  ASSERT_TRUE(result.has_value()) << "the framed page never reported";
  EXPECT_NE(result->find("fetch=blocked"), std::string::npos) << *result;
  EXPECT_NE(result->find("parent=denied"), std::string::npos) << *result;
  EXPECT_NE(result->find("identity=undefined"), std::string::npos) << *result;
  EXPECT_FALSE(shell.step("iframe-invoked", 2s).has_value());
}

TEST(ShellGtk, TheWindowStaysOnTheAppOriginAndClickedHttpsLinksGoToTheBrowser) {
  platform::TempDir home;
  ForeignServer server(home.path());
  const std::string foreign = fmt::format("https://127.0.0.1:{}/", server.port());
  ShellProcess shell(home.path(), {"--query", "away=" + foreign, "--trust-cert",
                                 server.cert().string(), "127.0.0.1"});
  const auto opened = shell.step("link-opened");
  ASSERT_TRUE(opened.has_value()) << "the clicked link never reached the link opener";
  EXPECT_EQ(opened->at("url"), foreign + "external");
  const auto stayed = shell.step("still-here");
  ASSERT_TRUE(stayed.has_value()) << "the window left the application";
  EXPECT_EQ(stayed->at("href").get<std::string>().rfind("corvane://localhost/", 0), 0u) << *stayed;
  // Neither the clicked link nor the script's departure was loaded in the window.
  EXPECT_EQ(server.paths(), std::vector<std::string>{});
}

TEST(ShellGtk, AnHttpsPageOpensInAWindowOfItsOwnThatCannotInvoke) {
  platform::TempDir home;
  ForeignServer server(home.path());
  const std::string page = fmt::format("https://127.0.0.1:{}/pay", server.port());
  ShellProcess shell(home.path(), {"--query", "paywindow=" + page, "--trust-cert",
                                 server.cert().string(), "127.0.0.1"});
  EXPECT_EQ(shell.step("paywindow")->at("ok"), true);
  EXPECT_EQ(shell.step("paywindow-http")->at("ok"), false);
  const auto result = server.wait_result(kPageTimeout);
  ASSERT_TRUE(result.has_value()) << "the page in its window never reported";
  EXPECT_NE(result->find("fetch=blocked"), std::string::npos) << *result;
  EXPECT_NE(result->find("identity=undefined"), std::string::npos) << *result;
  EXPECT_FALSE(shell.step("iframe-invoked", 2s).has_value());
  EXPECT_EQ(server.paths().front(), "/pay");
}

TEST(ShellGtk, AChildFrameOfTheAppOriginCannotInvoke) {
  platform::TempDir home;
  ShellProcess shell(home.path(), {"--query", "childframe=1"});
  const auto child = shell.step("child-frame");
  ASSERT_TRUE(child.has_value()) << "the page never finished";
  EXPECT_EQ(child->at("outcome"), "blocked");
  EXPECT_FALSE(shell.step("child-invoked", 2s).has_value());
}

// A notification shown by the page comes back to that page, with its extra data, when the user
// clicks it (a notification daemon on the test's own session bus stands in for the desktop).
TEST(ShellGtk, ClickOnANotificationReachesThePageWithItsData) {
  platform::TempDir home;
  const pid_t daemon = fork();
  if (daemon == 0) {
    execlp("dunst", "dunst", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(daemon, 0);
  std::this_thread::sleep_for(1s);
  {
    ShellProcess shell(home.path(), {"--query", "notify=1"});
    ASSERT_TRUE(shell.step("done").has_value());
    EXPECT_EQ(shell.step("notify-permission")->at("result"), true);
    EXPECT_EQ(shell.step("notify")->at("ok"), true);
    std::optional<json> click;
    for (int attempt = 0; attempt < 20 && !click; ++attempt) {
      EXPECT_EQ(std::system("dunstctl action 0 >/dev/null 2>&1"), 0);
      click = shell.wait_for(
          [](const json& r) {
            return r.value("step", "") == "event" &&
                   r.value("name", "") == "shell.notification.action-performed";
          },
          1s);
    }
    ASSERT_TRUE(click.has_value()) << "the click never reached the page";
    EXPECT_EQ(click->at("window"), "main");
    EXPECT_EQ(click->at("payload"), (json{{"version", 1}, {"target", {{"screen", "support"}}}}));
  }
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
}

}  // namespace
