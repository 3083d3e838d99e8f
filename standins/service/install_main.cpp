// pelk-service-install.exe: installs or updates the service stand-in with the client's cores,
// starts it and checks the result with the service itself.
//
//   --prepare-install [--core-only] [--gid N] --prompt TEXT (--core NAME PATH)...
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "storage/atomic_file.h"
#include "base/crypto.h"
#include "base/process.h"
#include "base/fs.h"
#include "engine/kernel_files.h"
#include "engine/service_ipc/constants.h"
#include "engine/service_ipc/inspection.h"
#include "engine/service_ipc/pipe_client.h"
#include "platform/constants.h"
#include "platform/named_pipe.h"
#include "standins/service/common.h"

namespace pelk_service {
namespace {

namespace fs = std::filesystem;
namespace ipc = engine::service_ipc;
using nlohmann::json;

// Generous: on a machine busy with other work a service process can take seconds to answer.
constexpr auto kStartLimit = std::chrono::seconds(30);

struct Request {
  bool core_only = false;
  std::optional<std::uint32_t> gid;
  std::string prompt;
  std::vector<std::pair<std::string, fs::path>> cores;
};

int usage(const std::string& why) {
  std::fprintf(stderr, "pelk-service-install: %s\nusage: pelk-service-install.exe --prepare-install [--core-only] "
                       "[--gid N] --prompt TEXT (--core NAME PATH)...\n", why.c_str());
  return 2;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "pelk-service-install: %s\n", why.c_str());
  return 1;
}

std::string digest_of(std::string_view bytes) {
  return engine::hex_lower(
      base::crypto::sha256(base::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

base::Status put_file(const fs::path& to, std::string_view bytes, mode_t mode) {
  TRY_STATUS(storage::write_file_atomic(to, bytes));
  if (::chmod(to.c_str(), mode) != 0) return base::fail("cannot set the mode of " + to.string());
  return {};
}

base::Result<std::string> read_program(const fs::path& path) { return storage::read_file_nofollow(path, 256 << 20); }

// Starts the service as a daemon of its own session, detached from our output.
base::Status start_service(const fs::path& binary) {
  // Made before the fork: the child only makes system calls until it runs the service.
  const auto log = binary.parent_path().parent_path() / "service.log";
  pid_t pid = ::fork();
  if (pid < 0) return base::fail("fork failed");
  if (pid == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(out >= 0 ? out : null, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {};
}

int install(const Request& request) {
  json faults = control();
  if (faults.contains("installer")) {
    const auto& f = faults["installer"];
    std::fputs(f.value("stdout", std::string()).c_str(), stdout);
    std::fputs(f.value("stderr", std::string()).c_str(), stderr);
    return f.value("exit_code", 1);
  }
  if (const char* elevation = std::getenv(platform::kEnvElevation); elevation && std::string(elevation) == "declined")
    return fail("the user declined the elevation prompt");

  auto paths = platform::make_linux_paths();
  auto root = install_root(*paths);
  if (!root) return fail(root.error().text);
  auto services = service_manager(*paths);
  const std::string name = ipc::service_name();
  if (auto made = storage::create_private_dirs(*root / "cores"); !made) return fail(made.error().text);
  if (auto made = storage::create_private_dirs(*root / "bin"); !made) return fail(made.error().text);

  // The running service lets go of its files first.
  if (auto stopped = stop_running_service(*services, std::chrono::seconds(5)); !stopped) return fail(stopped.error().text);

  json record{{"cores", json::object()}};
  if (auto old = storage::read_file_nofollow(*root / "installation.json", 1 << 20)) {
    auto doc = json::parse(*old, nullptr, false);
    if (doc.is_object() && doc.contains("cores")) record = doc;
  }
  for (const auto& [core, from] : request.cores) {
    if (core.empty() || core.find('/') != std::string::npos || core == "." || core == "..")
      return fail("invalid core name: " + core);
    // One read: the digest recorded is that of the very bytes installed.
    auto bytes = read_program(from);
    if (!bytes) return fail("cannot read core " + from.string() + ": " + bytes.error().text);
    if (auto copied = put_file(*root / "cores" / core, *bytes, 0700); !copied) return fail(copied.error().text);
    record["cores"][core] = digest_of(*bytes);
  }
  if (request.gid) record["gid"] = *request.gid;
  if (auto written = storage::write_file_atomic(*root / "installation.json", record.dump(1)); !written)
    return fail(written.error().text);

  auto binary = *root / "bin" / std::string(ipc::kServiceComponent);
  if (!request.core_only || !fs::exists(binary)) {
    std::error_code ec;
    auto here = fs::read_symlink("/proc/self/exe", ec).parent_path() / std::string(ipc::kServiceComponent);
    auto bytes = read_program(here);
    if (!bytes) return fail(bytes.error().text);
    if (auto copied = put_file(binary, *bytes, 0700); !copied) return fail(copied.error().text);
    (void)services->delete_service(name);
    if (auto created = services->create_service(name, {binary.string(), "LocalSystem", kDisplayName}); !created)
      return fail(created.error().text());
  }
  if (auto started = start_service(binary); !started) return fail(started.error().text);

  // Ask the service itself whether it now carries what was asked for.
  auto pipes = platform::make_unix_named_pipes(*paths);
  ipc::ServiceLink link(*pipes, *services);
  std::vector<ipc::CoreRecord> wanted;
  for (const auto& [core, from] : request.cores) wanted.push_back({core, record["cores"][core].get<std::string>()});
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    auto answer = link.query_installation(wanted);
    if (answer && answer->code == 0 && answer->data) {
      if (wanted.empty() || ipc::installation_satisfies(*answer->data, wanted)) return 0;
      json verdict{{"status", ipc::write_installation_status(*answer->data)}};
      std::printf("%s%s\n", std::string(ipc::kInstallerFailureMarker).c_str(), verdict.dump().c_str());
      return 1;
    }
    if (std::chrono::steady_clock::now() > deadline)
      return fail("the service did not come up: " + (answer ? answer->message : answer.error().text));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace
}  // namespace pelk_service

int main(int argc, char** argv) {
  using namespace pelk_service;
  base::ignore_sigpipe();
  log_command("pelk-service-install.exe", argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "--prepare-install") return usage("the first argument must be --prepare-install");
  Request request;
  bool prompt = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--core-only") {
      request.core_only = true;
    } else if (args[i] == "--gid" && i + 1 < args.size()) {
      try {
        request.gid = static_cast<std::uint32_t>(std::stoul(args[++i]));
      } catch (const std::exception&) {
        return usage("--gid needs a number");
      }
    } else if (args[i] == "--prompt" && i + 1 < args.size()) {
      request.prompt = args[++i];
      prompt = true;
    } else if (args[i] == "--core" && i + 2 < args.size()) {
      request.cores.emplace_back(args[i + 1], args[i + 2]);
      i += 2;
    } else {
      return usage("unexpected argument " + args[i]);
    }
  }
  if (!prompt) return usage("--prompt is required");
  return install(request);
}
