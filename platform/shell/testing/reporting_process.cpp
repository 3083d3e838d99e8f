#include "platform/shell/testing/reporting_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"

namespace platform::shell::testing {

using nlohmann::json;
using namespace std::chrono_literals;

ReportingProcess::ReportingProcess(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env,
                                   std::chrono::milliseconds stop_limit, const std::string& stderr_file)
    : stop_limit_(stop_limit) {
  // Everything the child needs is prepared before the fork: only async-signal-safe calls follow.
  std::vector<std::string> owned_args{program};
  owned_args.insert(owned_args.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> owned_env = base::environment_with(env);
  std::vector<char*> envp;
  for (auto& e : owned_env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int err = -1;
  if (!stderr_file.empty()) {
    err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) throw std::runtime_error("cannot open " + stderr_file);
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (err >= 0) dup2(err, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  if (err >= 0) close(err);
  fd_ = out[0];
}

ReportingProcess::~ReportingProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!wait_exit(stop_limit_)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (fd_ >= 0) close(fd_);
}

std::optional<json> ReportingProcess::wait_for(const std::function<bool(const json&)>& match,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t checked = 0;
  while (true) {
    for (; checked < reports_.size(); ++checked) {
      if (match(reports_[checked])) return reports_[checked];
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(left)) {
      // Only a wait that ran out, not an ended program.
      if (reports_.empty() && std::chrono::steady_clock::now() >= deadline) print_stacks();
      return std::nullopt;
    }
  }
}

// A program that has not said a word by the end of a wait is stuck starting up; where its threads
// wait is the one thing that tells why, and it is gone once the program is killed.
void ReportingProcess::print_stacks() const {
  if (pid_ <= 0 || access("/usr/bin/gdb", X_OK) != 0) return;
  std::fprintf(stderr, "process %d has reported nothing; its threads:\n", static_cast<int>(pid_));
  const std::string command =
      fmt::format("/usr/bin/gdb -p {} -batch -nx -ex 'thread apply all bt 30' >&2 2>/dev/null", pid_);
  (void)std::system(command.c_str());
}

std::optional<json> ReportingProcess::step(const std::string& name, std::chrono::milliseconds timeout) {
  return wait_for([&](const json& r) { return r.value("step", "") == name; }, timeout);
}

void ReportingProcess::read_rest(std::chrono::milliseconds timeout) {
  wait_for([](const json&) { return false; }, timeout);
}

std::optional<int> ReportingProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

bool ReportingProcess::read_some(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(fd_, buffer, sizeof buffer);
  if (n <= 0) return false;
  buffer_.append(buffer, static_cast<std::size_t>(n));
  std::size_t newline;
  while ((newline = buffer_.find('\n')) != std::string::npos) {
    const std::string line = buffer_.substr(0, newline);
    buffer_.erase(0, newline + 1);
    if (line.rfind("REPORT ", 0) == 0) reports_.push_back(json::parse(line.substr(7)));
  }
  return true;
}

}  // namespace platform::shell::testing
