/*
 * Implements the service manager over a JSON table that other processes may change in the
 * meantime. Control runs from an access check on the state root to a manager and then to a service
 * handle, which share one table object holding just the path, no cached contents. Queries read the
 * file afresh without the lock, while stop and remove do their whole read and rewrite under it. A
 * service handle keeps a name and looks its entry up again on each call.
 */
#include "tools/stale-service-sweep/service_control.h"

#include <nlohmann/json.hpp>

#include "tools/stale-service-sweep/constants.h"
#include "tools/stale-service-sweep/state_files.h"

namespace sweep {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Folds only A to Z ('A' is 65, plus 32 gives 97, 'a'), whatever the locale; other bytes must
// match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// The table as a document, so a rewrite keeps every member the tool does not know.
class Table {
 public:
  explicit Table(fs::path file) : file_(std::move(file)) {}

  Result<json> load() const {
    auto text = read_state_file(file_, kStateFileLimitBytes);
    if (!text) return std::unexpected(text.error());
    // A missing file is an empty table, not an error.
    if (!*text) return json{{"services", json::array()}};
    json doc = parse_state_document(**text);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("services") || !doc["services"].is_array())
      return fail(win::kBadDb);
    // One bad entry refuses the whole table, so find and state_of can read names and states
    // without type checks. A state of -1 fails here, but 9 passes and is refused in state_of, only
    // when that entry is used.
    for (const auto& entry : doc["services"])
      if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || !entry.contains("state") ||
          !entry["state"].is_number_unsigned())
        return fail(win::kBadDb);
    return doc;
  }

  // The first match wins when names repeat. The pointer leads into doc, so doc must outlive it.
  static json* find(json& doc, std::string_view name) {
    for (auto& entry : doc["services"])
      if (same_name(entry["name"].get_ref<const std::string&>(), name)) return &entry;
    return nullptr;
  }

  // Read, change and replace under the table's lock.
  template <class Change>
  Status modify(Change&& change) {
    // Locking before the load keeps another holder of the lock from making a change that this
    // rewrite would lose. If the change fails, the return comes before the write and the file
    // stays as it was.
    auto lock = FileLock::acquire(fs::path(file_.string() + ".lock"), kTableLockLimit, win::kLockViolation);
    if (!lock) return std::unexpected(lock.error());
    auto doc = load();
    if (!doc) return std::unexpected(doc.error());
    if (auto s = change(*doc); !s) return s;
    return replace_state_file(file_, doc->dump(1));
  }

 private:
  fs::path file_;
};

Result<ServiceState> state_of(const json& entry) {
  // Checked at 64 bits before the cast, since 4294967297 narrowed to 32 bits would pass for 1, a
  // stopped service.
  auto value = entry["state"].get<std::uint64_t>();
  if (value < 1 || value > 4) return fail(win::kBadDb);
  return static_cast<ServiceState>(value);
}

class TableService final : public ServiceHandle {
 public:
  TableService(std::shared_ptr<Table> table, std::string name) : table_(std::move(table)), name_(std::move(name)) {}

  Result<ServiceState> query_state() override {
    auto doc = table_->load();
    if (!doc) return std::unexpected(doc.error());
    const json* entry = Table::find(*doc, name_);
    // The entry existed when the handle was opened, so its absence gets a different code from a
    // name open_service can't find.
    if (!entry) return fail(win::kServiceMarkedForDelete);
    return state_of(*entry);
  }

  Status stop() override {
    return table_->modify([&](json& doc) -> Status {
      json* entry = Table::find(doc, name_);
      if (!entry) return fail(win::kServiceMarkedForDelete);
      auto state = state_of(*entry);
      if (!state) return std::unexpected(state.error());
      switch (*state) {
        case ServiceState::kStopped: return fail(win::kServiceNotActive);
        case ServiceState::kStartPending:
        case ServiceState::kStopPending: return fail(win::kServiceCannotAcceptControl);
        case ServiceState::kRunning: break;
      }
      (*entry)["state"] = static_cast<std::uint32_t>(ServiceState::kStopPending);
      return {};
    });
  }

  Status remove() override {
    return table_->modify([&](json& doc) -> Status {
      auto& services = doc["services"];
      for (auto it = services.begin(); it != services.end(); ++it)
        if (same_name((*it)["name"].get_ref<const std::string&>(), name_)) {
          // Erasing invalidates the iterator, so the loop must end here; later entries of the same
          // name stay.
          services.erase(it);
          return {};
        }
      return fail(win::kServiceMarkedForDelete);
    });
  }

 private:
  std::shared_ptr<Table> table_;
  std::string name_;
};

class TableManager final : public ServiceManagerHandle {
 public:
  explicit TableManager(std::shared_ptr<Table> table) : table_(std::move(table)) {}

  Result<std::unique_ptr<ServiceHandle>> open_service(std::string_view name) override {
    auto doc = table_->load();
    if (!doc) return std::unexpected(doc.error());
    const json* entry = Table::find(*doc, name);
    if (!entry) return fail(win::kServiceDoesNotExist);
    return std::make_unique<TableService>(table_, (*entry)["name"].get<std::string>());
  }

 private:
  std::shared_ptr<Table> table_;
};

class TableServiceControl final : public ServiceControl {
 public:
  explicit TableServiceControl(fs::path root) : root_(std::move(root)) {}

  Result<std::unique_ptr<ServiceManagerHandle>> open_manager() override {
    // The table isn't read here, so a damaged one first shows up in open_service.
    if (auto s = check_state_access(root_); !s) return std::unexpected(s.error());
    return std::make_unique<TableManager>(std::make_shared<Table>(root_ / kServiceTableName));
  }

 private:
  fs::path root_;
};

}  // namespace

std::unique_ptr<ServiceControl> make_table_service_control(fs::path state_root) {
  return std::make_unique<TableServiceControl>(std::move(state_root));
}

}  // namespace sweep
