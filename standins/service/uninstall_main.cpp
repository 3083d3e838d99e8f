// pelk-service-uninstall.exe: stops the service stand-in, removes its registration and its files.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/service_ipc/constants.h"
#include "platform/constants.h"
#include "platform/paths.h"
#include "standins/service/common.h"

int main(int argc, char** argv) {
  using namespace pelk_service;
  log_command("pelk-service-uninstall.exe", argc, argv);
  if (argc != 1) {
    std::fputs("usage: pelk-service-uninstall.exe\n", stderr);
    return 2;
  }
  auto faults = control();
  if (faults.contains("uninstaller_exit_code")) return faults["uninstaller_exit_code"].get<int>();
  auto paths = platform::make_linux_paths();
  auto services = service_manager(*paths);
  if (auto stopped = stop_running_service(*services, std::chrono::seconds(5)); !stopped) {
    std::fprintf(stderr, "pelk-service-uninstall: %s\n", stopped.error().text.c_str());
    return 1;
  }
  if (auto deleted = services->delete_service(engine::service_ipc::service_name());
      !deleted && deleted.error().code != platform::win::kServiceDoesNotExist) {
    std::fprintf(stderr, "pelk-service-uninstall: %s\n", deleted.error().text().c_str());
    return 1;
  }
  if (auto root = install_root(*paths)) {
    std::error_code ec;
    std::filesystem::remove_all(*root, ec);
  }
  return 0;
}
