#pragma once
// The kernel log as the log screen shows it: the recent output of the kernel (from the background
// service while it hosts the kernel, `engine::service_ipc::read_core_logs`; otherwise the tail of
// the local `runtime.log`), followed by every line of the client's connection log.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/state_objects.h"
#include "base/result.h"
#include "engine/connection_log.h"
#include "platform/paths.h"

namespace engine {

// At most this much of `runtime.log` is read per call, whatever the file's size.
inline constexpr std::size_t kCoreLogTailBytes = 32768;
inline constexpr std::string_view kCoreLogsTaskFailed = "读取当前内核日志未完成";

// The tail of the log at `path`, from the remembered offset on at most `kCoreLogTailBytes`; a
// read that starts inside a line drops that partial line. A missing file is the empty text.
base::Result<std::string> read_local_kernel_log(const std::filesystem::path& path);

// Blocking: the tail of the local kernel's `runtime.log`, followed by the connection log.
base::Result<std::string> read_local_core_logs(const platform::Paths& paths, const ConnectionLog& log = connection_log());

// `kernel_text` followed by every line of the connection log, one line feed between.
std::string append_connection_log(std::string kernel_text, const ConnectionLog& log);

// Whether the background service hosts the kernel and no start, stop or switch holds its session
// now (the log is then asked of the service; it never waits for the session).
bool hosted_session_free(tun_service::Runtime& service);

}  // namespace engine
