// network_takeover_probe takeover|restore ROOT
//   takeover: takes the proxy over (registry under ROOT/state, record under ROOT/data), prints
//             "taken" and then waits to be killed;
//   restore:  restores from the record left behind and exits 0 on success.
// A stand-in for a client process that dies while it owns the proxy, and for the next one.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "app/state_objects.h"
#include "network/system_proxy.h"
#include "platform/fakes/paths_fake.h"
#include "platform/registry.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: network_takeover_probe takeover|restore ROOT\n", stderr);
    return 2;
  }
  std::string_view mode = argv[1];
  std::filesystem::path root = argv[2];
  platform::FakePaths paths(root);
  auto registry = platform::make_file_registry(root / "state");
  app::ProxyRuntime proxy_runtime;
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
