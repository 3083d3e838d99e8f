#include "engine/kernel_config.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "storage/atomic_file.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "storage/private_store.h"

namespace engine {

namespace {

bool blank(std::string_view config) { return base::text::trim(config).empty(); }

// One buffer is kept: a connected client's kernel holds the other.
struct SpareConfigBuffer {
  std::mutex lock;
  std::string text;
};

SpareConfigBuffer& spare_config_buffer() {
  static SpareConfigBuffer spare;
  return spare;
}

}  // namespace

SharedConfigText share_config_text(std::string text) {
  return SharedConfigText(new std::string(std::move(text)), [](const std::string* shared) {
    std::unique_ptr<std::string> owned(const_cast<std::string*>(shared));
    base::crypto::secure_wipe(owned->data(), owned->size());
    owned->clear();
    auto& spare = spare_config_buffer();
    std::lock_guard lock(spare.lock);
    if (owned->capacity() > spare.text.capacity()) std::swap(*owned, spare.text);
  });
}

std::string reused_config_buffer() {
  auto& spare = spare_config_buffer();
  std::lock_guard lock(spare.lock);
  return std::exchange(spare.text, std::string());
}

void write_pipe_fully(base::UniqueFd pipe, SharedConfigText text) {
  // A kernel that is gone must end this write with EPIPE, not end the client with SIGPIPE.
  base::write_pipe_while_read(pipe.get(), *text);
  pipe.reset();
}

base::Result<std::thread> feed_config_stdin(base::Child& child, SharedConfigText text) {
  base::UniqueFd pipe = child.take_stdin();
  if (!pipe) return base::fail(std::string(kConfigPipeUnavailable));
  try {
    return std::thread(write_pipe_fully, std::move(pipe), std::move(text));
  } catch (const std::system_error& e) {
    return base::fail(e.what());
  }
}

base::Result<std::thread> feed_config_stdin(base::Child& child, std::string bytes) {
  return feed_config_stdin(child, share_config_text(std::move(bytes)));
}

base::Status validate_kernel_config(const KernelLaunch& kernel, const std::filesystem::path& work_dir,
                                    std::string_view config, const ConfigTestOptions& options) {
  if (blank(config) || config.size() > kKernelConfigMaxBytes)
    return base::fail(std::string(kConfigEmptyOrTooLarge));
  if (!kernel.executable_file || !*kernel.executable_file) return base::fail(std::string(kConfigTestNotStarted));

  base::ProcessOptions o;
  o.executable = kernel.executable.string();
  o.executable_fd = kernel.executable_file->get();
  o.args = build_kernel_args(true, "-", work_dir);
  o.working_dir = work_dir.string();
  o.env_add = options.env_add;
  o.stdin_mode = base::StreamMode::kPipe;
  o.stdout_mode = base::StreamMode::kNull;
  o.stderr_mode = base::StreamMode::kNull;
  o.time_limit = options.time_limit;
  auto child = base::Child::spawn(o);
  if (!child) return base::fail(std::string(kConfigTestNotStarted));

  auto feeder = feed_config_stdin(*child, std::string(config));
  if (!feeder) return std::unexpected(feeder.error());

  enum class Outcome { kExited, kFault, kTimedOut };
  Outcome outcome = Outcome::kFault;
  base::ExitStatus status;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto exited = child->wait_for(std::chrono::milliseconds::zero());
    if (!exited) {
      outcome = Outcome::kFault;
      break;
    }
    if (*exited) {
      status = **exited;
      outcome = Outcome::kExited;
      break;
    }
    if (std::chrono::steady_clock::now() - start >= options.time_limit) {
      outcome = Outcome::kTimedOut;
      break;
    }
    std::this_thread::sleep_for(options.poll_interval);
  }
  if (outcome != Outcome::kExited) {
    (void)child->kill();
    (void)child->wait_for(base::kChildReapLimit);
  }
  // The kernel is gone either way, so the feeder's write has ended too.
  feeder->join();

  switch (outcome) {
    case Outcome::kExited:
      if (status.success()) return {};
      return base::fail(std::string(kConfigRefused));
    case Outcome::kFault:
      return base::fail(std::string(kConfigTestFault));
    case Outcome::kTimedOut:
      return base::fail(base::ErrorKind::kTimeout, std::string(kConfigTestTimedOut));
  }
  return base::fail(std::string(kConfigTestFault));
}

base::Status write_config_text(const std::filesystem::path& path, std::string_view config) {
  if (blank(config)) return base::fail(std::string(kConfigRequired));
  if (config.size() > kKernelConfigMaxBytes) return base::fail(std::string(kConfigTooLarge));
  return storage::write_file_atomic(path, config);
}

base::Status save_kernel_config(const KernelLaunch& kernel, const std::filesystem::path& config_path,
                                const std::filesystem::path& work_dir, std::string_view config,
                                const ConfigTestOptions& options) {
  TRY_STATUS(validate_kernel_config(kernel, work_dir, config, options));
  if (!storage::write_private_cache(config_path, config)) return base::fail(std::string(kConfigSaveFailed));
  return {};
}

ConfigTester& kernel_config_tester() {
  static KernelConfigTester tester;
  return tester;
}

}  // namespace engine
