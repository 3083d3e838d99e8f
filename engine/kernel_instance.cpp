/*
 * Keeps a record of the running kernel on disk and uses it at the next start to end a kernel left
 * over from an earlier run. record_kernel_instance writes the process identity as JSON, and
 * end_stale_kernel reads it back, checks that it names the client's own kernel and passes it to
 * ChildProcesses to be ended. The record is then removed, whether it was used or discarded.
 */
#include "engine/kernel_instance.h"

#include <ostream>

#include <nlohmann/json.hpp>

#include "storage/atomic_file.h"
#include "base/json.h"
#include "engine/kernel_files.h"

namespace engine {

namespace {

// Upper limit handed to the read of the record, which is a small object of three fields.
constexpr std::size_t kInstanceRecordMaxBytes = 16 * 1024;

// Whether the recorded program file is the kernel this client ships. The process's program file is
// read with every link resolved, so the shipped path is compared in that form too.
bool runs_client_kernel(const platform::Paths& paths, const platform::ProcessIdentity& recorded) {
  auto kernel = kernel_executable_path(paths);
  if (!kernel) return false;
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist, so a kernel file that is gone does
  // not by itself cause an error here.
  const auto resolved = std::filesystem::weakly_canonical(*kernel, ec);
  if (ec) return false;
  return std::filesystem::path(recorded.executable) == resolved;
}

}  // namespace

base::Result<std::filesystem::path> kernel_instance_path(const platform::Paths& paths) {
  return TRY(paths.data_dir()) / kKernelInstanceFile;
}

std::string write_kernel_instance(const platform::ProcessIdentity& identity) {
  // The ordered type keeps the fields in the order they are added; the plain one would sort them
  // by name.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["pid"] = identity.pid;
  o["startTime"] = identity.start_time;
  o["executable"] = identity.executable;
  return o.dump();
}

base::Result<platform::ProcessIdentity> read_kernel_instance(std::string_view text) {
  auto doc = TRY(base::json::parse(text));
  base::json::RecordReader reader(doc, "KernelInstance", {"pid", "startTime", "executable"});
  platform::ProcessIdentity identity;
  identity.pid = TRY(reader.required<std::int64_t>("pid"));
  identity.start_time = TRY(reader.required<std::string>("startTime"));
  identity.executable = TRY(reader.required<std::string>("executable"));
  // Zero and negative ids are refused because POSIX signal calls take them to mean groups of
  // processes, not one process.
  if (identity.pid <= 0 || identity.start_time.empty() || identity.executable.empty())
    return base::fail("kernel instance record is incomplete");
  return identity;
}

base::Result<std::filesystem::path> record_kernel_instance(const platform::Paths& paths,
                                                           const platform::ProcessIdentity& identity) {
  auto path = TRY(kernel_instance_path(paths));
  // The directory may not exist yet on a first run, and the file is written into it.
  TRY_STATUS(storage::create_private_dirs(path.parent_path()));
  TRY_STATUS(storage::write_file_atomic(path, write_kernel_instance(identity)));
  return path;
}

base::Status end_stale_kernel(const platform::Paths& paths, platform::ChildProcesses& processes, std::ostream& err) {
  auto path = TRY(kernel_instance_path(paths));
  auto text = storage::read_file_nofollow(path, kInstanceRecordMaxBytes);
  if (!text) {
    // No record is the normal case after a clean end, so it is not an error.
    if (storage::is_missing(text.error())) return {};
    return std::unexpected(text.error());
  }
  auto recorded = read_kernel_instance(*text);
  if (recorded && !runs_client_kernel(paths, *recorded)) {
    // The record can name any process of the user's; only the client's own kernel is ours to end.
    err << "内核进程记录所指的程序不是本客户端的内核，已丢弃：" << recorded->executable << "\n";
  } else if (recorded) {
    // A failure returns here, before the removal below, so the record stays for the next start to
    // try again.
    auto ended = TRY(processes.end_process(*recorded, kStaleKernelEndLimit));
    if (ended) err << "已结束上次运行遗留的内核进程 " << recorded->pid << "\n";
  } else {
    err << "内核进程记录无效，已丢弃：" << recorded.error().text << "\n";
  }
  std::error_code ec;
  // Reached with a used, foreign or invalid record alike. A file that has vanished meanwhile sets
  // no error.
  std::filesystem::remove(path, ec);
  if (ec) return base::fail("无法删除内核进程记录：" + ec.message());
  return {};
}

}  // namespace engine
