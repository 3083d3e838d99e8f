// startup_ratio: how long the client takes from its launch until the page's first command is
// answered, against a bare window (startup_window) launched in the same run: with a blank page
// that sends one command (the goal's baseline), and with the client's own page and nothing behind
// it (the front end's own share, for information). Launches of the three alternate, each with a
// fresh empty profile, so no account is signed in and no kernel starts; medians are compared.
// Needs a display and a session bus (scripts/bench provides them when there are none).
//   startup_ratio [launches]        default 20, after one launch of each that is not counted
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/process.h"
#include "bench/report.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The line the client writes with CORVANE_REPORT_FIRST_ANSWER set, and startup_window always.
constexpr std::string_view kFirstAnswerLine = "diagnostic: first command answered: ";
constexpr auto kAnswerLimit = 90s;
constexpr auto kStopLimit = 15s;
// Twenty: with ten the medians of a noisy machine moved by a tenth between runs.
constexpr int kDefaultLaunches = 20;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "startup_ratio: %s\n", text.c_str());
  std::exit(1);
}

struct Program {
  const char* name;
  std::vector<std::string> argv;
  bool client;  // gets the installation's resources and the report switch
};

// A fresh profile: the client's data, cache, resources, temporary, runtime and platform folders,
// and the XDG folders a bare web view keeps its storage in.
struct Profile {
  fs::path root;
  std::vector<std::pair<std::string, std::string>> env;

  Profile() {
    std::string pattern = (fs::temp_directory_path() / "corvane-startup-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    root = pattern;
    for (const auto& [name, dir] : std::array<std::pair<const char*, const char*>, 9>{{
             {"CORVANE_DATA_DIR", "data"},
             {"CORVANE_CACHE_DIR", "cache"},
             {"CORVANE_RESOURCES_DIR", "resources"},
             {"CORVANE_TEMP_DIR", "tmp"},
             {"CORVANE_RUNTIME_DIR", "runtime"},
             {"CORVANE_PLATFORM_DIR", "platform"},
             {"XDG_CONFIG_HOME", "config"},
             {"XDG_DATA_HOME", "xdg-data"},
             {"XDG_CACHE_HOME", "xdg-cache"},
         }}) {
      fs::create_directories(root / dir);
      fs::permissions(root / dir, fs::perms::owner_all, fs::perm_options::replace);
      env.emplace_back(name, (root / dir).string());
    }
  }
  ~Profile() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // The kernel stand-in and the background service's components, where an installation keeps
  // them; the client checks them at start.
  void install_resources() const {
    const fs::path from = CORVANE_BUILT_RESOURCES;
    for (const char* file : {"cores/pelk.exe", "windows-tun/pelk-service.exe", "windows-tun/pelk-service-install.exe",
                             "windows-tun/pelk-service-uninstall.exe", "windows-tun/stale-service-sweep.exe"}) {
      if (!fs::exists(from / file)) continue;
      fs::create_directories((root / "resources" / file).parent_path());
      fs::copy_file(from / file, root / "resources" / file, fs::copy_options::overwrite_existing);
    }
  }
};

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + kStopLimit;
  while (Clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      kill(-pid, SIGKILL);  // anything of its group left behind
      return;
    }
    usleep(20'000);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Launches `program` with a fresh profile and answers the milliseconds until it reports its first
// answered command.
double launch(const Program& program) {
  Profile profile;
  if (program.client) profile.install_resources();
  std::vector<std::pair<std::string, std::string>> env = profile.env;
  if (program.client) env.emplace_back("CORVANE_REPORT_FIRST_ANSWER", "1");

  // Everything the child needs is prepared before the fork: only async-signal-safe calls follow.
  std::vector<std::string> owned_env = base::environment_with(env);
  std::vector<char*> envp;
  for (auto& e : owned_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> owned_args = program.argv;
  std::vector<char*> argv;
  for (auto& a : owned_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  int err[2];
  if (null < 0 || pipe2(err, O_CLOEXEC) != 0) fail("cannot make a pipe");

  const auto started = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) fail("cannot fork");
  if (pid == 0) {
    setpgid(0, 0);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(err[1]);
  close(null);

  std::string output;
  std::optional<Clock::time_point> answered;
  while (!answered) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + kAnswerLimit - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{err[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the program ended
    output.append(buffer, static_cast<std::size_t>(n));
    const std::size_t at = output.find(kFirstAnswerLine);
    if (at != std::string::npos && output.find('\n', at) != std::string::npos) answered = Clock::now();
  }
  stop(pid);
  close(err[0]);
  if (!answered) {
    fail(fmt::format("{} answered no command within {} s; its output:\n{}", program.name,
                     std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit).count(), output));
  }
  return bench::milliseconds(*answered - started);
}

}  // namespace

int main(int argc, char** argv) {
  const int launches = argc > 1 ? std::atoi(argv[1]) : kDefaultLaunches;
  if (launches < 1) fail("the number of launches must be at least 1");
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) fail("no display");

  const std::vector<Program> programs{
      {"the client", {CORVANE_CLIENT}, true},
      {"a bare window with the client's page", {CORVANE_STARTUP_WINDOW, "--page"}, false},
      {"a bare window with a blank page", {CORVANE_STARTUP_WINDOW, "--blank"}, false},
  };
  // One uncounted launch of each first: the first start of a program reads its files from disk.
  for (const auto& program : programs) launch(program);
  std::vector<std::vector<double>> times(programs.size());
  for (int round = 0; round < launches; ++round) {
    // The order turns each round, so no program always follows the same one.
    for (std::size_t i = 0; i < programs.size(); ++i) {
      const std::size_t which = (i + static_cast<std::size_t>(round)) % programs.size();
      times[which].push_back(launch(programs[which]));
    }
  }
  const double client = bench::median(times[0]);
  const double page = bench::median(times[1]);
  const double blank = bench::median(times[2]);
  const std::string detail = fmt::format("medians of {} launches each; the client's worst {:.0f} ms", launches,
                                         *std::max_element(times[0].begin(), times[0].end()));
  bench::report_ratio("start-up to first answered command", bench::ms_text(client),
                      bench::ms_text(blank) + ", bare window, blank page", client / blank, bench::Goal::kAtMost, 1.2,
                      detail);
  bench::report_info("start-up to first answered command", bench::ms_text(client),
                     bench::ms_text(page) + ", bare window, same page", client / page,
                     fmt::format("the front end alone: {:.2f} × the blank page", page / blank));
  return 0;
}
