/*
 * Keeps the table of services in one JSON file and prints a status in the layout of sc query.
 * Queries load the file afresh and search it; nothing is cached between calls. Changes go through
 * modify, which takes a lock, loads the table, applies the caller's change and replaces the file,
 * so several processes can share one table. Failures are answered with Windows error codes, for
 * the most part.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "storage/atomic_file.h"
#include "platform/constants.h"
#include "platform/service_manager.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The longest a change waits for another holder of the lock before it fails with kLockViolation.
constexpr auto kTableLockLimit = 5s;

struct Entry {
  std::string name;
  ServiceConfig config;
  ServiceStatus status;
};

class FileServiceManager final : public ServiceManager {
 public:
  explicit FileServiceManager(fs::path file) : file_(std::move(file)) {}

  SysResult<ServiceStatus> query_status(std::string_view name) override {
    // Queries take no lock: the file is replaced as a whole, so a reader finds the table as it was
    // before a change or after it.
    auto table = TRY(load());
    for (const auto& e : table)
      if (base::text::equals_ignore_ascii_case(e.name, name)) return e.status;
    return sys_fail(win::kServiceDoesNotExist);
  }

  SysResult<ServiceConfig> query_config(std::string_view name) override {
    auto table = TRY(load());
    for (const auto& e : table)
      if (base::text::equals_ignore_ascii_case(e.name, name)) return e.config;
    return sys_fail(win::kServiceDoesNotExist);
  }

  SysStatus create_service(std::string_view name, const ServiceConfig& config) override {
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return sys_fail(win::kInvalidParameter);
    return modify([&](std::vector<Entry>& table) -> SysStatus {
      for (const auto& e : table)
        if (base::text::equals_ignore_ascii_case(e.name, name)) return sys_fail(win::kServiceExists);
      // The new entry has the default status: stopped, with process id and exit code 0.
      table.push_back(Entry{std::string(name), config, {}});
      return {};
    });
  }

  SysStatus delete_service(std::string_view name) override {
    return modify([&](std::vector<Entry>& table) -> SysStatus {
      auto n = std::erase_if(table, [&](const Entry& e) { return base::text::equals_ignore_ascii_case(e.name, name); });
      // An error from the change makes modify return before it writes, so the file stays as it
      // was.
      if (n == 0) return sys_fail(win::kServiceDoesNotExist);
      return {};
    });
  }

  SysStatus set_status(std::string_view name, const ServiceStatus& status) override {
    return modify([&](std::vector<Entry>& table) -> SysStatus {
      for (auto& e : table)
        if (base::text::equals_ignore_ascii_case(e.name, name)) {
          e.status = status;
          return {};
        }
      return sys_fail(win::kServiceDoesNotExist);
    });
  }

  SysResult<std::vector<std::string>> list() override {
    auto table = TRY(load());
    std::vector<std::string> names;
    for (const auto& e : table) names.push_back(e.name);
    return names;
  }

 private:
  SysResult<std::vector<Entry>> load() const {
    auto text = storage::read_file_nofollow(file_, kStateFileLimitBytes);
    if (!text) {
      // No file yet means an empty table, so the first create_service works and queries answer
      // that the service does not exist.
      if (storage::is_missing(text.error())) return std::vector<Entry>{};
      return sys_fail(win::kAccessDenied);
    }
    std::vector<Entry> table;
    try {
      json doc = json::parse(*text);
      for (const auto& j : doc.at("services")) {
        Entry e;
        e.name = j.at("name").get<std::string>();
        e.config.binary_path = j.at("binary_path").get<std::string>();
        e.config.account = j.at("account").get<std::string>();
        // The display name and the exit code may be absent; a missing field among the others
        // throws and ends as kBadDb.
        e.config.display_name = j.value("display_name", "");
        auto state = j.at("state").get<std::uint32_t>();
        // Checked before the cast, as the enum names only 1 to 4. One bad entry fails the whole
        // load, which also keeps modify from writing over a damaged table.
        if (state < 1 || state > 4) return sys_fail(win::kBadDb);
        e.status.state = static_cast<ServiceState>(state);
        e.status.process_id = j.at("process_id").get<std::uint32_t>();
        e.status.exit_code = j.value("exit_code", 0u);
        table.push_back(std::move(e));
      }
    } catch (const json::exception&) {
      return sys_fail(win::kBadDb);
    }
    return table;
  }

  // Runs one change as a locked read, edit and write. The change gets the loaded table and edits
  // it in place; what it leaves there is written in full.
  template <class F>
  SysStatus modify(F&& change) {
    if (auto s = storage::create_private_dirs(file_.parent_path()); !s) return sys_fail(win::kAccessDenied);
    // The lock has a file of its own because each write replaces the table file, and a lock on
    // that would stay with the replaced one.
    auto lock = storage::open_nofollow(fs::path(file_.string() + ".lock"), O_RDWR | O_CREAT);
    if (!lock) return sys_fail(win::kAccessDenied);
    auto deadline = std::chrono::steady_clock::now() + kTableLockLimit;
    // Tried without blocking every 5 ms, since a blocking flock could wait past the deadline. A
    // lock held elsewhere and an interrupting signal both lead to another try.
    while (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return errno_fail(errno);
      if (std::chrono::steady_clock::now() >= deadline) return sys_fail(win::kLockViolation);
      std::this_thread::sleep_for(5ms);
    }
    // Loaded only under the lock: two changes starting from the same table would otherwise lose
    // whichever was written first.
    auto table = TRY(load());
    TRY(change(table));
    json services = json::array();
    for (const auto& e : table)
      services.push_back({{"name", e.name},
                          {"binary_path", e.config.binary_path},
                          {"account", e.config.account},
                          {"display_name", e.config.display_name},
                          {"state", static_cast<std::uint32_t>(e.status.state)},
                          {"process_id", e.status.process_id},
                          {"exit_code", e.status.exit_code}});
    if (auto s = storage::write_file_atomic(file_, json{{"services", services}}.dump(1)); !s)
      return sys_fail(win::kAccessDenied);
    return {};
  }

  fs::path file_;
};

}  // namespace

std::string service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped: return "STOPPED";
    case ServiceState::kStartPending: return "START_PENDING";
    case ServiceState::kStopPending: return "STOP_PENDING";
    case ServiceState::kRunning: return "RUNNING";
  }
  // Reached by a number cast to the enum that none of its names has, such as 7.
  return "UNKNOWN";
}

std::string format_sc_query(std::string_view name, const ServiceStatus& status) {
  std::string out = fmt::format("\nSERVICE_NAME: {}\n", name);
  out += "        TYPE               : 10  WIN32_OWN_PROCESS\n";
  out += fmt::format("        STATE              : {}  {}\n", static_cast<std::uint32_t>(status.state),
                     service_state_name(status.state));
  // The accepted controls are derived from the state alone: only a running service is shown as
  // stoppable.
  if (status.state == ServiceState::kRunning)
    out += "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\n";
  else
    out += "                                (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\n";
  // The same code in decimal and in hex: 1060 prints as 1060  (0x424).
  out += fmt::format("        WIN32_EXIT_CODE    : {}  (0x{:x})\n", status.exit_code, status.exit_code);
  // The remaining lines are fixed text, as ServiceStatus has no fields for them.
  out += "        SERVICE_EXIT_CODE  : 0  (0x0)\n";
  out += "        CHECKPOINT         : 0x0\n";
  out += "        WAIT_HINT          : 0x0\n";
  return out;
}

std::unique_ptr<ServiceManager> make_file_service_manager(std::filesystem::path file) {
  return std::make_unique<FileServiceManager>(std::move(file));
}

}  // namespace platform
