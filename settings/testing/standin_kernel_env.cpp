#include "settings/testing/standin_kernel_env.h"

#include <chrono>

#include "storage/atomic_file.h"
#include "base/process.h"
#include "settings/constants.h"
#include "settings/overlay.h"

namespace settings::testing {

using namespace std::chrono_literals;

std::optional<std::filesystem::path> standin_kernel() {
#ifdef PELK_BINARY
  return std::filesystem::path(PELK_BINARY);
#else
  return std::nullopt;
#endif
}

base::Status run_kernel_test(const std::filesystem::path& executable, const std::filesystem::path& home,
                             const std::string& config) {
  base::ProcessOptions options;
  options.executable = executable.string();
  options.args = {"-t", "-d", home.string(), "-f", "-"};
  options.stdin_data = config;
  options.time_limit = 14s;
  auto result = base::run_process(options);
  if (!result) return base::fail("无法启动配置校验");
  if (result->timed_out) return base::fail(base::ErrorKind::kTimeout, "配置校验超时");
  if (!result->status.success()) return base::fail("配置校验失败，请检查线路参数");
  return {};
}

base::Result<std::string> StandinKernelEnv::placeholder_config() {
  return storage::read_file_nofollow(std::filesystem::path(CORVANE_SETTINGS_TESTDATA) / "overlay" / "input.json");
}

base::Result<std::string> StandinKernelEnv::local_split_config(const std::string& config, const Settings& settings) {
  return apply_advanced_overlay_with_policy(config, settings, policy_);
}

base::Result<KernelLaunch> StandinKernelEnv::prepare_kernel_launch() {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(executable_, ec)) return base::fail("pelk 内核尚未安装");
  TRY_STATUS(storage::create_private_dirs(work_dir_));
  return KernelLaunch{executable_, work_dir_};
}

base::Status StandinKernelEnv::validate_kernel_config(const std::filesystem::path& executable,
                                                      const std::filesystem::path& home,
                                                      const std::string& config) {
  ++kernel_runs;
  homes.push_back(home.string());
  auto doc = base::json::parse(config);
  if (doc && doc->contains("tun")) ++tun_tests;
  return run_kernel_test(executable, home, config);
}

base::Result<std::string> StandinKernelEnv::apply_tun_section(const std::string& config, const Settings& settings) {
  auto doc = TRY(base::json::parse(config));
  doc["tun"] = {{"enable", true},
                {"stack", settings.stack},
                {"mtu", settings.mtu},
                {"auto-route", true},
                {"strict-route", true},
                {"auto-detect-interface", true},
                {"dns-hijack", {"any:53"}}};
  doc["dns"]["enhanced-mode"] = "fake-ip";
  doc["rules"].insert(doc["rules"].begin(), "AND,((NETWORK,UDP),(DST-PORT,443)),REJECT");
  return base::json::dump_pretty(doc);
}

}  // namespace settings::testing
