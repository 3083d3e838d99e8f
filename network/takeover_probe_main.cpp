// network_takeover_probe takeover|restore ROOT [--crash-after-writes N]
//   takeover: takes the proxy over (the system's registry over the machine state under ROOT/state,
//             as the client's is, record under ROOT/data), prints "taken" and then waits to be
//             killed;
//   restore:  restores from the record left behind and exits 0 on success.
//   --crash-after-writes N: the process kills itself right after its N-th write of a proxy value,
//             as a client killed between two of the three value writes would be.
// A stand-in for a client process that dies while it owns the proxy, and for the next one.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "network/state_objects.h"
#include "network/system_proxy.h"
#include "platform/fakes/paths_fake.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace {

class RunningKernel final : public network::KernelView {
 public:
  bool hosted_session() override { return false; }
  std::unique_lock<std::mutex> lock_engine_state() override { return std::unique_lock(lock_); }
  bool local_kernel_running() override { return true; }
  bool proxy_port_ready() override { return true; }

 private:
  std::mutex lock_;
};

// Forwards to the real store and ends the process with SIGKILL right after the chosen write of a
// value of the Internet Settings key.
class CrashingRegistry final : public platform::RegistryStore {
 public:
  CrashingRegistry(std::unique_ptr<platform::RegistryStore> inner, long crash_after)
      : inner_(std::move(inner)), crash_after_(crash_after) {}
  platform::SysStatus open_key(platform::Hive hive, std::string_view key) override { return inner_->open_key(hive, key); }
  platform::SysStatus create_key(platform::Hive hive, std::string_view key) override {
    return inner_->create_key(hive, key);
  }
  platform::SysResult<std::optional<platform::RegValue>> get_value(platform::Hive hive, std::string_view key,
                                                                   std::string_view name) override {
    return inner_->get_value(hive, key, name);
  }
  platform::SysStatus set_value(platform::Hive hive, std::string_view key, std::string_view name,
                                const platform::RegValue& value) override {
    auto done = inner_->set_value(hive, key, name, value);
    wrote(key);
    return done;
  }
  platform::SysResult<bool> delete_value(platform::Hive hive, std::string_view key, std::string_view name) override {
    auto done = inner_->delete_value(hive, key, name);
    wrote(key);
    return done;
  }
  void notify_settings_changed(std::uint32_t option) override { inner_->notify_settings_changed(option); }
  std::uint64_t notification_count(std::uint32_t option) const override { return inner_->notification_count(option); }

 private:
  void wrote(std::string_view key) {
    if (key != platform::kInternetSettingsKey || crash_after_ < 0) return;
    if (++writes_ == crash_after_) ::raise(SIGKILL);
  }
  std::unique_ptr<platform::RegistryStore> inner_;
  long crash_after_;
  long writes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fputs("usage: network_takeover_probe takeover|restore ROOT [--crash-after-writes N]\n", stderr);
    return 2;
  }
  std::string_view mode = argv[1];
  std::filesystem::path root = argv[2];
  long crash_after = -1;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    if (option == "--crash-after-writes") {
      crash_after = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      std::fputs("unknown option\n", stderr);
      return 2;
    }
  }
  platform::FakePaths paths(root);
  auto system_registry = platform::System(paths).registry();
  if (!system_registry) {
    std::fprintf(stderr, "%s\n", system_registry.error().text.c_str());
    return 1;
  }
  std::unique_ptr<platform::RegistryStore> registry =
      std::make_unique<CrashingRegistry>(std::move(*system_registry), crash_after);
  network::ProxyRuntime proxy_runtime;
  proxy_guard::Runtime guard;
  RunningKernel kernel;
  network::SystemProxy proxy(*registry, paths, proxy_runtime, *guard.shared, kernel);

  if (mode == "takeover") {
    if (auto s = proxy.set("current-user", true); !s) {
      std::fprintf(stderr, "%s\n", s.error().text.c_str());
      return 1;
    }
    std::puts("taken");
    std::fflush(stdout);
    while (true) ::pause();
  }
  if (mode == "restore") {
    if (auto s = proxy.release(); !s) {
      std::fprintf(stderr, "%s\n", s.error().text.c_str());
      return 1;
    }
    return 0;
  }
  std::fputs("unknown mode\n", stderr);
  return 2;
}
