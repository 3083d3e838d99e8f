#pragma once
// Kernel configurations: the test by the kernel itself (`-t`, the configuration on standard
// input, the exit code decides), the thread that feeds a configuration into a kernel, checked
// writing of a configuration file, and the saved configuration of the kernel work directory.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/result.h"
#include "engine/constants.h"
#include "engine/kernel_files.h"

namespace engine {

inline constexpr std::string_view kConfigRequired = "请填写内核配置";
inline constexpr std::string_view kConfigTooLarge = "配置不能超过 1MB";
inline constexpr std::string_view kConfigEmptyOrTooLarge = "内核配置为空或超过大小限制";
inline constexpr std::string_view kConfigPipeUnavailable = "内核配置管道不可用";
inline constexpr std::string_view kConfigTestNotStarted = "无法启动配置校验";
inline constexpr std::string_view kConfigRefused = "配置校验失败，请检查线路参数";
inline constexpr std::string_view kConfigTestFault = "配置校验进程异常";
inline constexpr std::string_view kConfigTestTimedOut = "配置校验超时";
inline constexpr std::string_view kConfigSaveFailed = "保存加密配置失败";
inline constexpr std::string_view kStopKernelBeforeSave = "请先停止内核再保存配置";
inline constexpr std::string_view kSavedConfigNotUtf8 = "配置编码无效";
inline constexpr std::string_view kLegacyConfigUnreadable = "旧内核配置无法解密，请重新导入配置";
inline constexpr std::string_view kLegacyConfigNotUtf8 = "旧配置编码无效";

struct ConfigTestOptions {
  std::chrono::milliseconds time_limit = kConfigTestTimeLimit;
  std::chrono::milliseconds poll_interval = kConfigTestPollInterval;
  // Added to the kernel's environment (tests script the stand-in kernel this way).
  std::vector<std::pair<std::string, std::string>> env_add;
};

// Tests `config` with the kernel checked in `kernel`, run in `work_dir`. Refuses an empty or
// oversized configuration before anything starts.
base::Status validate_kernel_config(const KernelLaunch& kernel, const std::filesystem::path& work_dir,
                                    std::string_view config, const ConfigTestOptions& options = {});

// The kernel's configuration test in the kernel's work directory, as the layers above reach it:
// it runs the kernel as a child process, so their tests count or script it through this seam.
class ConfigTester {
 public:
  virtual ~ConfigTester() = default;
  virtual base::Status test(const KernelLaunch& kernel, std::string_view config) = 0;
};

// validate_kernel_config with fixed options.
class KernelConfigTester final : public ConfigTester {
 public:
  explicit KernelConfigTester(ConfigTestOptions options = {}) : options_(std::move(options)) {}
  base::Status test(const KernelLaunch& kernel, std::string_view config) override {
    return validate_kernel_config(kernel, kernel.work_dir, config, options_);
  }

 private:
  ConfigTestOptions options_;
};

// The process's tester, with the default options.
ConfigTester& kernel_config_tester();

// A configuration text that several threads read at once (the kernel's feeder and the save of
// its configuration) without a copy each; wiped once the last of them lets go, since it may hold
// line credentials and the controller secret.
using SharedConfigText = std::shared_ptr<const std::string>;
SharedConfigText share_config_text(std::string text);

// The buffer of the last shared text nothing reads any more, wiped and empty (or a new string):
// the next start writes its text into pages the client already holds. Handed back to the system
// after a quiet second, a fresh megabyte buffer would be faulted in page by page while the user
// waits for the connect.
std::string reused_config_buffer();

// Takes the child's standard input and writes `text` into it on a thread of its own, which then
// closes the pipe. The caller joins the thread.
base::Result<std::thread> feed_config_stdin(base::Child& child, SharedConfigText text);
base::Result<std::thread> feed_config_stdin(base::Child& child, std::string bytes);

// Writes until done or the reader is gone (then silently stops) and closes the pipe.
void write_pipe_fully(base::UniqueFd pipe, SharedConfigText text);

// Replaces the file at `path` with `config` (owner-only, atomically).
base::Status write_config_text(const std::filesystem::path& path, std::string_view config);

// Tests `config`, then stores it through the private cache at `config_path`.
base::Status save_kernel_config(const KernelLaunch& kernel, const std::filesystem::path& config_path,
                                const std::filesystem::path& work_dir, std::string_view config,
                                const ConfigTestOptions& options = {});

}  // namespace engine
