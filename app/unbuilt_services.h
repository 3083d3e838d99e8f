#pragma once
// Stand-ins for the subsystems that are not part of this build yet. Each does the least that
// keeps start-up and exit sound: nothing can run, so there is nothing to stop, repair or load.
#include "app/services.h"

namespace app {

class UnbuiltEngine final : public EngineServices {
 public:
  base::Task<base::Status> shutdown_engine() override;
  void stop_local_kernel_child() override {}
  base::Task<void> prefill_service_status() override;
  void register_kernel_log(const std::filesystem::path&) override {}
};

class UnbuiltDataRoot final : public DataRootOwnership {
 public:
  base::Result<std::string> process_user_sid() override { return std::string("current-user"); }
  base::Result<std::string> owner_only_descriptor_owner(const std::string& sid) override { return sid; }
  base::Result<bool> root_owned_by(const std::filesystem::path&, const std::string&) override { return true; }
  std::expected<void, OsError> set_root_owner(const std::filesystem::path&, const std::string&) override {
    return {};
  }
  base::Status rebuild_root(const std::filesystem::path&, const std::string&) override { return {}; }
  base::Status clear_stale_instance_lock(const std::filesystem::path&, const std::string&) override {
    return {};
  }
  base::Status finish_interrupted_rebuild(const std::filesystem::path&) override { return {}; }
};

class UnbuiltNetwork final : public NetworkServices {
 public:
  base::Task<void> run_proxy_guard() override;
};

class UnbuiltLines final : public LinesServices {
 public:
  base::Status load_connection_policy() override;
  void stop_current_latency_batch() override {}
};

class UnbuiltOperator final : public OperatorServices {
 public:
  std::uint64_t session_epoch() override { return 0; }
  void load_native_connection_cache(std::uint64_t) override {}
  base::Status load_private_cache_dir(const std::filesystem::path&) override { return {}; }
  base::Status read_private_cache(const std::filesystem::path&) override { return {}; }
};

class UnbuiltDesktop final : public DesktopServices {
 public:
  base::Status build_tray(AppContext&) override { return {}; }
  void run_status_monitor(AppContext&, std::stop_token) override {}
};

// No kernel can run yet, so none is reported.
class UnbuiltKernelStatus final : public KernelStatusView {
 public:
  base::Result<std::optional<std::string>> local_kernel_state() override { return std::nullopt; }
  bool service_session_active() override { return false; }
  bool kernel_child_running(engine::KernelChild&) override { return false; }
};

// Nothing took the system proxy over, so there is nothing to give back.
class UnbuiltSystemProxy final : public SystemProxyRestore {
 public:
  base::Status release_system_proxy() override { return {}; }
};

// All of the above, for wiring a program before the subsystems exist.
struct UnbuiltServices {
  UnbuiltEngine engine;
  UnbuiltDataRoot data_root;
  UnbuiltNetwork network;
  UnbuiltLines lines;
  UnbuiltOperator account;
  UnbuiltDesktop desktop;

  Services services(const platform::Paths& paths) {
    return Services{paths, engine, data_root, network, lines, account, desktop};
  }
};

}  // namespace app
