// The update download's memory: a package arrives over HTTPS from a loopback server, once with
// its size announced and once without, and the process's peak resident memory may grow by the
// package's size plus a fixed margin, never by twice the package as a buffer that moves would.
// Prints one line per case for scripts/bench.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/testing/test_https_server.h"
#include "bench/report.h"
#include "updates/download.h"

namespace {

constexpr std::size_t kPackageBytes = std::size_t{96} << 20;
constexpr std::size_t kMarginBytes = std::size_t{16} << 20;

// "VmHWM" or "VmRSS" of this process in bytes.
std::size_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Starts the peak over from the present resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class Quiet final : public updates::ProgressEvents {
 public:
  void send(const nlohmann::json&) override {}
};

// The server runs in a child process, so its copy of the package is not counted here.
struct ServerChild {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

ServerChild serve(const testsupport::TestAuthority& authority, testsupport::ScriptedResponse::Kind kind) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string body(kPackageBytes, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + (i >> 12));
    testsupport::TestHttpsServer server(authority);
    testsupport::ScriptedResponse answer;
    answer.kind = kind;
    answer.body = std::move(body);
    server.on("GET", "/package.bin", std::move(answer));
    const std::uint16_t port = server.port();
    if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
    // Serves until the parent ends it.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  ServerChild child{pid, 0};
  if (::read(fds[0], &child.port, sizeof child.port) != sizeof child.port) child.port = 0;
  ::close(fds[0]);
  return child;
}

bool run_case(const std::string& what, testsupport::ScriptedResponse::Kind kind,
              const testsupport::TestAuthority& authority) {
  const ServerChild server = serve(authority, kind);
  if (server.port == 0) {
    std::fprintf(stderr, "%s: the server did not start\n", what.c_str());
    return false;
  }
  updates::Update release;
  release.version = "3.0.4";
  const updates::DownloadLimits limits;
  const updates::CancelSignal cancel;
  Quiet events;
  const updates::AttemptEnv env{release, limits, cancel, events, authority.ca_file(),
                                {"dl.updates.test:443:127.0.0.1:" + std::to_string(server.port)}};
  reset_peak();
  const std::size_t before = status_bytes("VmRSS");
  std::size_t received = 0;
  {
    auto package = updates::download_attempt(env, "https://dl.updates.test/package.bin", 1);
    ::kill(server.pid, SIGKILL);
    ::waitpid(server.pid, nullptr, 0);
    if (!package) {
      std::fprintf(stderr, "%s: %s\n", what.c_str(), package.error().text.c_str());
      return false;
    }
    received = package->size();
  }
  const std::size_t grown = status_bytes("VmHWM") - before;
  if (received != kPackageBytes) {
    std::fprintf(stderr, "%s: %zu bytes arrived of %zu\n", what.c_str(), received, kPackageBytes);
    return false;
  }
  const std::size_t allowed = kPackageBytes + kMarginBytes;
  bench::report_ratio(what, fmt::format("peak +{} MiB", grown >> 20),
                      fmt::format("{} MiB package + {} MiB margin", kPackageBytes >> 20, kMarginBytes >> 20),
                      static_cast<double>(grown) / static_cast<double>(allowed), bench::Goal::kAtMost, 1.0,
                      "resident peak while the package streams to memory");
  return true;
}

}  // namespace

int main() {
  const testsupport::TestAuthority authority;
  // A case that could not run fails the program; a missed goal is the table's verdict.
  bool ran = run_case("update download memory, size announced", testsupport::ScriptedResponse::Kind::kRespond,
                      authority);
  ran = run_case("update download memory, no size announced", testsupport::ScriptedResponse::Kind::kUnsized,
                 authority) && ran;
  return ran ? 0 : 1;
}
