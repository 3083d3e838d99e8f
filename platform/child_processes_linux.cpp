#include "platform/child_processes.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/process_table.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kGonePollStep = 10ms;

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string boot_id() {
  static const std::string id = [] {
    auto text = read_small_file("/proc/sys/kernel/random/boot_id").value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

class LinuxChildProcesses final : public ChildProcesses {
 public:
  // The parent-death signal follows the thread that forked, not the process: children are
  // started from this one thread, which lives exactly as long as this object.
  LinuxChildProcesses() : spawner_([this] { serve(); }) {}

  ~LinuxChildProcesses() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    spawner_.join();
    // Whatever tied child is still there goes with its process group now, not only the child
    // the signal reaches when the spawner thread ended above.
    for (const auto& identity : tied_) {
      auto live = identify(identity.pid);
      if (live && *live == identity) (void)::kill(-static_cast<pid_t>(identity.pid), SIGKILL);
    }
  }

  base::Result<base::Child> spawn_tied(const base::ProcessOptions& options) override {
    base::ProcessOptions o = options;
    o.parent_death_signal = SIGKILL;
    std::packaged_task<base::Result<base::Child>()> job([&o] { return base::Child::spawn(o); });
    auto answer = job.get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return base::fail("the client is ending; no process is started");
      jobs_.push_back([&job] { job(); });
    }
    wake_.notify_all();
    auto child = answer.get();
    if (child) {
      auto identity = identify(child->pid());
      std::lock_guard lock(mutex_);
      std::erase_if(tied_, [this](const ProcessIdentity& known) {
        auto live = identify(known.pid);
        return !live || *live != known;
      });
      if (identity && *identity) tied_.push_back(**identity);
    }
    return child;
  }

  base::Result<std::optional<ProcessIdentity>> identify(std::int64_t pid) override {
    if (pid <= 0) return std::optional<ProcessIdentity>();
    auto stat = base::read_process_stat(static_cast<pid_t>(pid));
    // A zombie has let go of everything it held; it is waiting to be reaped, not running.
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::optional<ProcessIdentity>();
    std::error_code ec;
    fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec) {
      // A process that is ending has already let go of its program (and of everything else).
      if (ec == std::errc::no_such_file_or_directory) return std::optional<ProcessIdentity>();
      return base::fail(fmt::format("cannot read the program of process {}: {}", pid, ec.message()));
    }
    return std::optional<ProcessIdentity>(ProcessIdentity{pid, boot_id() + ":" + stat->start_ticks, exe.string()});
  }

  base::Result<bool> end_process(const ProcessIdentity& identity, std::chrono::milliseconds limit) override {
    auto live = TRY(identify(identity.pid));
    if (!live || *live != identity) return false;
    const auto pid = static_cast<pid_t>(identity.pid);
    // The group only when the process leads it, so nothing outside the process's own group is hit.
    const pid_t target = ::getpgid(pid) == pid ? -pid : pid;
    if (::kill(target, SIGKILL) != 0 && errno != ESRCH)
      return base::fail(fmt::format("cannot end process {}: {}", pid, base::errno_text(errno)));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto now_there = TRY(identify(identity.pid));
      if (!now_there || *now_there != identity) return true;
      if (std::chrono::steady_clock::now() >= deadline)
        return base::fail(fmt::format("process {} did not end in time", pid));
      std::this_thread::sleep_for(kGonePollStep);
    }
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<ProcessIdentity> tied_;
  std::thread spawner_;
};

}  // namespace

std::unique_ptr<ChildProcesses> make_linux_child_processes() { return std::make_unique<LinuxChildProcesses>(); }

}  // namespace platform
