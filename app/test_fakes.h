#pragma once
// Recording fakes of the services start-up and exit call, for the app's tests.
#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/services.h"
#include "base/gate.h"
#include "platform/paths.h"

namespace app::testing {

class FakePaths final : public platform::Paths {
 public:
  explicit FakePaths(std::filesystem::path root) : root_(std::move(root)) {}
  base::Result<std::filesystem::path> data_dir() const override { return root_ / "data"; }
  base::Result<std::filesystem::path> cache_dir() const override { return root_ / "cache"; }
  base::Result<std::filesystem::path> resources_dir() const override { return root_ / "resources"; }
  base::Result<std::filesystem::path> temp_dir() const override { return root_ / "tmp"; }
  base::Result<std::filesystem::path> platform_state_dir() const override { return root_ / "state"; }
  base::Result<std::filesystem::path> runtime_dir() const override { return root_ / "run"; }

 private:
  std::filesystem::path root_;
};

// Remembers the order in which services were called.
class CallLog {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int count(const std::string& what) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& c : calls_) n += c == what;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeEngine final : public EngineServices {
 public:
  explicit FakeEngine(CallLog& log) : log_(log) {}
  base::Task<base::Status> shutdown_engine() override {
    log_.add("shutdown_engine");
    if (hold) co_await release.async_wait();
    co_return shutdown_result;
  }
  void stop_local_kernel_child() override { log_.add("stop_local_kernel_child"); }
  base::Task<void> prefill_service_status() override {
    log_.add("prefill_service_status");
    co_return;
  }
  void register_kernel_log(const std::filesystem::path& p) override { log_.add("register_kernel_log " + p.string()); }

  base::Status shutdown_result;
  std::atomic<bool> hold{false};  // shutdown waits for `release` when set
  base::Notify release;

 private:
  CallLog& log_;
};

class FakeDataRoot final : public DataRootOwnership {
 public:
  explicit FakeDataRoot(CallLog& log) : log_(log) {}
  base::Result<std::string> process_user_sid() override { return sid; }
  base::Result<std::string> owner_only_descriptor_owner(const std::string& s) override { return s; }
  base::Result<bool> root_owned_by(const std::filesystem::path&, const std::string&) override { return owned; }
  std::expected<void, OsError> set_root_owner(const std::filesystem::path&, const std::string&) override {
    log_.add("set_root_owner");
    return set_owner_result;
  }
  base::Status rebuild_root(const std::filesystem::path&, const std::string&) override {
    log_.add("rebuild_root");
    return rebuild_result;
  }
  base::Status clear_stale_instance_lock(const std::filesystem::path&, const std::string&) override {
    log_.add("clear_stale_instance_lock");
    return {};
  }
  base::Status finish_interrupted_rebuild(const std::filesystem::path&) override { return {}; }

  base::Result<std::string> sid = std::string("S-1-5-21-1");
  base::Result<bool> owned = true;
  std::expected<void, OsError> set_owner_result;
  base::Status rebuild_result;

 private:
  CallLog& log_;
};

class FakeNetwork final : public NetworkServices {
 public:
  explicit FakeNetwork(CallLog& log) : log_(log) {}
  base::Task<void> run_proxy_guard() override {
    log_.add("run_proxy_guard");
    co_return;
  }

 private:
  CallLog& log_;
};

class FakeLines final : public LinesServices {
 public:
  explicit FakeLines(CallLog& log) : log_(log) {}
  base::Status load_connection_policy() override {
    log_.add("load_connection_policy");
    return base::fail("连接策略尚未加载，请稍后重试");
  }
  void stop_current_latency_batch() override { log_.add("stop_current_latency_batch"); }

 private:
  CallLog& log_;
};

class FakeOperator final : public OperatorServices {
 public:
  explicit FakeOperator(CallLog& log) : log_(log) {}
  std::uint64_t session_epoch() override { return 7; }
  void load_native_connection_cache(std::uint64_t epoch) override {
    log_.add("load_native_connection_cache " + std::to_string(epoch));
  }
  base::Status load_private_cache_dir(const std::filesystem::path& dir) override {
    log_.add("load_private_cache_dir " + dir.filename().string());
    if (damaged_dir == dir.filename()) return base::fail("private cache unavailable");
    return {};
  }
  base::Status read_private_cache(const std::filesystem::path& file) override {
    log_.add("read_private_cache " + file.parent_path().filename().string() + "/" + file.filename().string());
    if (damaged_file == file) return base::fail("代理配置解密失败");
    return {};
  }

  std::string damaged_dir;
  std::filesystem::path damaged_file;

 private:
  CallLog& log_;
};

class FakeDesktop final : public DesktopServices {
 public:
  explicit FakeDesktop(CallLog& log) : log_(log) {}
  base::Status build_tray(AppContext&) override {
    log_.add("build_tray");
    return tray_result;
  }
  void run_status_monitor(AppContext&, std::stop_token) override { log_.add("run_status_monitor"); }
  base::Status tray_result;

 private:
  CallLog& log_;
};

// No kernel runs, as a client that has not connected sees it.
class IdleKernelStatus final : public KernelStatusView {
 public:
  base::Result<std::optional<std::string>> local_kernel_state() override { return std::nullopt; }
  bool service_session_active() override { return false; }
  bool kernel_child_running(engine::KernelChild&) override { return false; }
};

// Nothing took the system proxy over, so there is nothing to give back.
class UntouchedSystemProxy final : public SystemProxyRestore {
 public:
  base::Status release_system_proxy() override { return {}; }
};

// Every fake together, over a temporary root.
struct FakeServices {
  explicit FakeServices(std::filesystem::path root)
      : paths(std::move(root)), engine(log), data_root(log), network(log), lines(log), account(log), desktop(log) {}
  Services services() { return Services{paths, engine, data_root, network, lines, account, desktop}; }

  CallLog log;
  FakePaths paths;
  FakeEngine engine;
  FakeDataRoot data_root;
  FakeNetwork network;
  FakeLines lines;
  FakeOperator account;
  FakeDesktop desktop;
};

// A fresh private directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-app-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace app::testing
