#pragma once
// The kernel log as the log screen shows it: the recent output of the kernel (from the background
// service while it hosts the kernel, otherwise the tail of the local `runtime.log`), followed by
// every line of the client's connection log.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/state_objects.h"
#include "base/result.h"
#include "engine/connection_log.h"
#include "platform/paths.h"

namespace engine {

// At most this much of `runtime.log` is read per call, whatever the file's size.
inline constexpr std::size_t kCoreLogTailBytes = 32768;
inline constexpr std::string_view kCoreLogsTaskFailed = "读取当前内核日志未完成";

// The hosted kernel's recent output lines, as the background service keeps them.
using HostedLogSource = std::function<base::Result<std::vector<std::string>>()>;

struct CoreLogsEnv {
  const platform::Paths& paths;
  tun_service::Runtime& service;
  // Required: asked only while a hosted session exists.
  HostedLogSource hosted_log;
  const ConnectionLog& log = connection_log();
};

// The tail of the log at `path`, from the remembered offset on at most `kCoreLogTailBytes`; a
// read that starts inside a line drops that partial line. A missing file is the empty text.
base::Result<std::string> read_local_kernel_log(const std::filesystem::path& path);

// Blocking. Never waits for the service session: while a hosted start, stop or switch holds it,
// the local file is read instead.
base::Result<std::string> read_core_logs(const CoreLogsEnv& env);

}  // namespace engine
