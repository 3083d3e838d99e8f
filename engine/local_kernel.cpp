#include "engine/local_kernel.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "engine/lifecycle.h"
#include "base/json.h"
#include "engine/config_save.h"
#include "engine/constants.h"
#include "engine/kernel_instance.h"
#include "engine/kernel_log.h"
#include "engine/line_selection.h"
#include "engine/runtime_config.h"
#include "storage/private_store.h"

namespace engine {

namespace {

base::Result<KernelLaunch> prepare_launch(LocalStartEnv& env, std::optional<KernelLaunch>& checked) {
  if (checked) return std::move(*checked);
  std::shared_ptr<void> timer = env.stages.time(std::string(kStartIntegrityStage));
  return prepare_kernel_launch(env.paths, env.record_list);
}

// Ends a kernel that is not (or no longer) wanted in the slot: killed, waited for, threads
// joined, ownership reference dropped.
void end_kernel(std::shared_ptr<KernelChild>& kernel) {
  if (!kernel) return;
  stop_kernel_child(*kernel);
  kernel.reset();
}

// Launches the process and wires its pipes; on failure nothing of it is left running.
base::Result<std::shared_ptr<KernelChild>> launch(LocalStartEnv& env, const KernelLaunch& files,
                                                  SharedConfigText runtime_config,
                                                  const std::filesystem::path& log) {
  base::ProcessOptions o;
  o.executable = files.executable.string();
  if (files.executable_file) o.executable_fd = files.executable_file->get();
  o.args = build_kernel_args(false, "-", files.work_dir);
  o.working_dir = files.work_dir.string();
  o.env_add = env.test_options.env_add;
  o.stdin_mode = base::StreamMode::kPipe;
  o.stdout_mode = base::StreamMode::kPipe;
  o.stderr_mode = base::StreamMode::kPipe;
  auto spawned = env.processes.spawn_tied(o);
  if (!spawned) return std::unexpected(spawned.error());

  auto kernel = std::make_shared<KernelChild>(KernelChild{std::move(*spawned), runtime_config, {}, {}, {}, {}});
  auto fail = [&kernel](std::string text) -> base::Result<std::shared_ptr<KernelChild>> {
    end_kernel(kernel);
    return base::fail(std::move(text));
  };
  auto feeder = feed_config_stdin(kernel->child, std::move(runtime_config));
  if (!feeder) return fail(feeder.error().text);
  kernel->threads.push_back(std::move(*feeder));

  auto out = kernel->child.take(base::Child::Stream::kOut);
  if (!out) return fail(std::string(kKernelStdoutMissing));
  auto err = kernel->child.take(base::Child::Stream::kErr);
  if (!err) return fail(std::string(kKernelStderrMissing));
  // A reader that did start stays in the list, so ending the kernel joins it.
  auto pump = start_log_pump(std::move(out), std::move(err), log, kernel->threads, env.start_log_reader);
  if (!pump) return fail(pump.error().text);
  return kernel;
}

// The record naming a started kernel, for a later start in case this client is killed and its
// kernel somehow survives it. Identifying the process and writing the record take a couple of
// milliseconds, done on a thread of their own while the kernel comes up.
class InstanceRecording {
 public:
  InstanceRecording(LocalStartEnv& env, std::int64_t pid) : env_(env), pid_(pid) {
    try {
      thread_ = std::thread([this] { path_ = record(); });
    } catch (const std::system_error&) {
      path_ = record();
    }
  }
  InstanceRecording(const InstanceRecording&) = delete;
  InstanceRecording& operator=(const InstanceRecording&) = delete;
  ~InstanceRecording() {
    if (thread_.joinable()) thread_.join();
  }

  // The record's path once it is written; nullopt when the process or the record could not be.
  std::optional<std::filesystem::path> take() {
    if (thread_.joinable()) thread_.join();
    return std::move(path_);
  }

 private:
  std::optional<std::filesystem::path> record() {
    auto identity = env_.processes.identify(pid_);
    if (!identity || !*identity) return std::nullopt;
    auto recorded = record_kernel_instance(env_.paths, **identity);
    if (!recorded) return std::nullopt;
    return std::move(*recorded);
  }

  LocalStartEnv& env_;
  const std::int64_t pid_;
  std::optional<std::filesystem::path> path_;
  std::thread thread_;
};

}  // namespace

namespace {

// The start; the runtime document it parsed or was given is left in `spent` for the caller to
// drop, which takes a while for a configuration with the split lists.
base::Status start_local_kernel_leaving(LocalStartEnv& env, LocalStartRequest request,
                                        std::optional<nlohmann::json>& spent) {
  if (env.lifecycle.exiting.load()) return base::fail(base::ErrorKind::kCancelled, engine::kExitingCancelledText);
  if (current_service_session(env.service)) return base::fail(std::string(kServiceKernelRunning));

  std::lock_guard lock(env.engine.local_kernel_lock);
  auto& slot = env.engine.local_kernel;
  if (slot) {
    auto exited = slot->child.wait_for(std::chrono::milliseconds::zero());
    if (!exited) return std::unexpected(exited.error());
    if (!*exited && !request.replace) return base::fail(std::string(kKernelAlreadyRunning));
  }

  auto files = TRY(prepare_launch(env, request.launch));
  auto runtime = request.document ? TRY(prepare_runtime_document(std::move(*request.document)))
                                  : TRY(prepare_runtime_config(request.config));
  request.document.reset();
  runtime.endpoint.limits = env.controller_limits;
  // A replacement must pass the kernel's own test before the old kernel goes.
  if (slot) TRY_STATUS(validate_kernel_config(files, files.work_dir, runtime.text, env.test_options));
  if (!request.keep_system_proxy) TRY_STATUS(env.proxy_release.release_system_proxy());

  end_kernel(slot);

  auto owner = request.owner;
  if (!owner) owner = std::make_shared<NetworkOwnerGuard>(TRY(acquire_network_owner(env.paths, env.locks)));
  TRY_STATUS(preflight_ports(runtime.document, env.ports));
  auto log = files.work_dir / kRuntimeLogName;
  TRY_STATUS(ensure_log_file(log));

  // One text for the kernel's record and the threads that feed it to the kernel and save it.
  auto text = share_config_text(std::move(runtime.text));
  auto save = std::make_shared<ConfigSave>(files.config_path, text);
  auto kernel = TRY(launch(env, files, std::move(text), log));
  InstanceRecording recording(env, kernel->child.pid());
  kernel->endpoint = runtime.endpoint;
  kernel->owner = std::move(owner);
  slot = std::move(kernel);

  auto settle = [&]() -> base::Status {
    TRY_STATUS(wait_controller_ready(runtime.endpoint, env.readiness));
    TRY_STATUS(select_kernel_proxy_document(runtime.endpoint, runtime.document));
    if (!slot || !kernel_child_running(slot->child)) return base::fail(std::string(kKernelDiedStarting));
    return {};
  };
  auto settled = settle();
  // Taken before a failed start ends the kernel, so the end removes the record with it.
  if (slot) slot->instance_record = recording.take();
  if (!settled) {
    end_kernel(slot);
  } else {
    // The kernel came up: its configuration goes in place after the answer, behind the save of
    // the kernel before it. The kernel runs on whatever the disk says; a save that fails leaves
    // the previous kernel's configuration stored, and the connection log says so.
    save->commit_after(std::exchange(env.engine.config_save, save), env.before_config_commit,
                       [&log = env.log](const base::Status& saved) {
                         if (!saved) log.push_error(fmt::format("{}：{}", kConfigSaveFailed, saved.error().text));
                       });
  }
  spent = std::move(runtime.document);
  return settled;
}

}  // namespace

base::Status start_local_kernel(LocalStartEnv& env, LocalStartRequest request) {
  std::optional<nlohmann::json> spent;
  return start_local_kernel_leaving(env, std::move(request), spent);
}

base::Task<base::Status> start_local_kernel_async(base::Runtime& runtime, LocalStartEnv& env,
                                                  LocalStartRequest request) {
  std::function<base::Status()> job = [&runtime, &env, request = std::move(request)]() mutable {
    std::optional<nlohmann::json> spent;
    auto started = start_local_kernel_leaving(env, std::move(request), spent);
    // Freeing a large document is no part of the start: another thread of the pool does it while
    // the answer goes out. The freed pages stay with the allocator: handed back to the system,
    // the next start's configuration texts would take every one of them again through a page
    // fault, which cost a connect more than ten milliseconds.
    if (spent) {
      boost::asio::post(runtime.blocking_executor(),
                        [document = std::make_shared<nlohmann::json>(std::move(*spent))]() mutable { document.reset(); });
    }
    return started;
  };
  co_return co_await base::run_blocking(runtime, std::move(job), std::string(kStartTaskFailed));
}

}  // namespace engine
