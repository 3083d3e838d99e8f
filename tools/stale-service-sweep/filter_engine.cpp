/*
 * Keeps the filtering platform's state in one JSON file and answers its calls with numeric status
 * codes. A transaction takes the exclusive file lock, loads the store into the session's working
 * copy, deletes there and writes the whole document back at commit. An enumeration walks a
 * snapshot taken when its handle was created, and the arrays it hands out are tracked until they
 * are freed or the engine is destroyed. Opening a session also reads the fault table that the
 * other calls consult.
 */
#include "tools/stale-service-sweep/filter_engine.h"

#include <sys/stat.h>

#include <cstdio>

#include "tools/stale-service-sweep/constants.h"
#include "tools/stale-service-sweep/state_files.h"

namespace sweep {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The GUID members of a stored filter; a member that is absent or null gives nullopt, one that
// is not a GUID text makes the store unreadable.
Result<std::optional<Guid>> guid_member(const json& object, const char* name) {
  // The const operator[] of nlohmann::json must not be given an absent key, so contains() has to
  // come first.
  if (!object.contains(name) || object[name].is_null()) return std::optional<Guid>{};
  if (!object[name].is_string()) return fail(win::kBadDb);
  auto guid = parse_guid(object[name].get_ref<const std::string&>());
  if (!guid) return fail(win::kBadDb);
  return guid;
}

// Only the key is required. A missing provider stays empty so that callers can tell it apart, a
// missing layer or sublayer becomes a default Guid, and a name that is not a string is ignored.
Result<FilterEntry> entry_of(const json& filter) {
  if (!filter.is_object()) return fail(win::kBadDb);
  FilterEntry entry;
  auto key = guid_member(filter, "key");
  if (!key) return std::unexpected(key.error());
  // The Result wraps an optional: the check above rules out an unreadable key, this one an absent
  // key.
  if (!*key) return fail(win::kBadDb);
  entry.filter_key = **key;
  auto provider = guid_member(filter, "provider");
  if (!provider) return std::unexpected(provider.error());
  entry.provider_key = *provider;
  auto layer = guid_member(filter, "layer");
  if (!layer) return std::unexpected(layer.error());
  entry.layer_key = layer->value_or(Guid{});
  auto sublayer = guid_member(filter, "sublayer");
  if (!sublayer) return std::unexpected(sublayer.error());
  entry.sublayer_key = sublayer->value_or(Guid{});
  if (filter.contains("name") && filter["name"].is_string()) entry.display_name = filter["name"].get<std::string>();
  return entry;
}

Result<json> load_store(const fs::path& file) {
  auto text = read_state_file(file, kFilterStoreLimitBytes);
  if (!text) return std::unexpected(text.error());
  // An empty optional is not an error but a store with nothing in it. The library reads a list of
  // pairs that each start with a string as an object.
  if (!*text) return json{{"providers", json::array()}, {"sublayers", json::array()}, {"filters", json::array()}};
  json doc = parse_state_document(**text);
  if (doc.is_discarded() || !doc.is_object()) return fail(win::kBadDb);
  // entries_of indexes "filters" on a const document, which needs the member to exist.
  if (!doc.contains("filters")) doc["filters"] = json::array();
  if (!doc["filters"].is_array()) return fail(win::kBadDb);
  return doc;
}

Result<std::vector<FilterEntry>> entries_of(const json& doc) {
  std::vector<FilterEntry> out;
  for (const auto& filter : doc["filters"]) {
    auto entry = entry_of(filter);
    // One unreadable filter fails the whole list instead of being left out of it.
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

// Removes the filter with `key`; false when there is none.
bool erase_filter(json& doc, const Guid& key) {
  auto& filters = doc["filters"];
  for (auto it = filters.begin(); it != filters.end(); ++it) {
    auto entry = entry_of(*it);
    if (entry && entry->filter_key == key) {
      // Erasing invalidates the iterator, so the loop must end here; only the first match is
      // removed.
      filters.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

// The first three groups are stored little-endian and so are printed in reverse. Bytes 00 01 02 up
// to 0F give {03020100-0504-0706-0809-0A0B0C0D0E0F}. The text is 38 characters plus the
// terminator.
std::string guid_text(const Guid& g) {
  const auto& b = g.bytes;
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

std::optional<Guid> parse_guid(std::string_view text) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  // Every position is either one of the four dashes or a hexadecimal digit; a dash anywhere else
  // is not a GUID, and the digits are read in pairs only between the dashes.
  std::array<std::uint8_t, 16> v{};  // in the order the text writes them
  // 36 characters less four dashes leave 32 digits, so n ends at 16 and never passes the array.
  // Each group has an even number of digits, so no pair is split by a dash.
  std::size_t n = 0;
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int digit = hex_value(text[i]);
    if (digit < 0) return std::nullopt;
    if (high < 0) {
      high = digit;
    } else {
      v[n++] = static_cast<std::uint8_t>(high * 16 + digit);
      high = -1;
    }
  }
  Guid g;
  // Undoes the order used by guid_text: text starting 03020100 is stored as 00 01 02 03.
  g.bytes = {v[3], v[2], v[1], v[0], v[5], v[4], v[7], v[6], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15]};
  return g;
}

// A held txn_lock is also the mark of an open transaction. Destroying the session drops the lock,
// the working copy and its enumerations together.
struct FileFilterEngine::Session {
  EngineSession settings;
  std::optional<FileLock> txn_lock;
  json working;  // the store as the open transaction sees it
  bool changed = false;
  struct Enumeration {
    std::vector<FilterEntry> entries;
    std::size_t next = 0;
  };
  std::map<EnumHandle, Enumeration> enumerations;
};

// The two file paths are built from root_, so root_ must stay declared before them.
FileFilterEngine::FileFilterEngine(fs::path state_root)
    : root_(std::move(state_root)),
      store_file_(root_ / kFilterStoreDirName / kFilterStoreFileName),
      lock_file_(root_ / kFilterStoreDirName / kFilterLockFileName) {}

FileFilterEngine::~FileFilterEngine() {
  // Arrays the caller never freed go here, so pointers from filter_enum do not outlive the engine.
  for (FilterArray* array : arrays_) delete array;
}

std::size_t FileFilterEngine::open_enum_handles() const {
  std::size_t n = 0;
  for (const auto& [handle, s] : sessions_) n += s->enumerations.size();
  return n;
}

FileFilterEngine::Session* FileFilterEngine::session(EngineHandle engine) {
  auto it = sessions_.find(engine);
  return it == sessions_.end() ? nullptr : it->second.get();
}

// A call named in the store's `faults` fails with its `status` once it has been made `after`
// times in this process.
std::optional<std::uint32_t> FileFilterEngine::injected(std::string_view call) {
  // The count is kept per call name, across sessions, and grows even when no fault is set. With
  // "after" at 200, calls 1 to 200 pass and the 201st and later ones fail.
  auto made = calls_[std::string(call)]++;
  if (!faults_.is_object()) return std::nullopt;
  auto it = faults_.find(std::string(call));
  if (it == faults_.end() || !it->is_object()) return std::nullopt;
  auto after = it->value("after", std::uint64_t{0});
  if (made < after) return std::nullopt;
  return static_cast<std::uint32_t>(it->value("status", std::uint64_t{win::kInvalidParameter}));
}

std::uint32_t FileFilterEngine::engine_open(const EngineSession& settings, EngineHandle* engine) {
  if (engine == nullptr) return win::kInvalidParameter;
  if (auto s = check_state_access(root_); !s) return s.error().code;
  if (auto s = check_state_access(root_ / kFilterStoreDirName); !s) return s.error().code;
  auto doc = load_store(store_file_);
  if (!doc) return doc.error().code;
  // Replaced at each open, so the latest open decides the faults for all sessions. It must precede
  // the check below, which would otherwise use the table of the previous open.
  faults_ = doc->contains("faults") ? (*doc)["faults"] : json();
  if (auto status = injected("FwpmEngineOpen0")) return *status;
  auto s = std::make_unique<Session>();
  s->settings = settings;
  *engine = next_engine_++;
  sessions_.emplace(*engine, std::move(s));
  return 0;
}

std::uint32_t FileFilterEngine::engine_close(EngineHandle engine) {
  // A fault here returns before the erase, so the session and any lock it holds stay open.
  if (auto status = injected("FwpmEngineClose0")) return *status;
  // Closing a session aborts its open transaction.
  return sessions_.erase(engine) == 1 ? 0 : win::kInvalidHandle;
}

std::uint32_t FileFilterEngine::transaction_begin(EngineHandle engine, std::uint32_t) {
  Session* s = session(engine);
  if (!s) return win::kInvalidHandle;
  if (auto status = injected("FwpmTransactionBegin0")) return *status;
  if (s->txn_lock) return win::kFwpTxnInProgress;
  // The lock comes before the load, so the working copy holds what the previous lock holder
  // committed. If the load fails, the local lock is released on return and the session is
  // unchanged.
  auto lock = FileLock::acquire(lock_file_, std::chrono::milliseconds(s->settings.txn_wait_timeout_ms), win::kFwpTimeout);
  if (!lock) return lock.error().code;
  auto doc = load_store(store_file_);
  if (!doc) return doc.error().code;
  s->txn_lock = std::move(*lock);
  s->working = std::move(*doc);
  s->changed = false;
  return 0;
}

std::uint32_t FileFilterEngine::transaction_commit(EngineHandle engine) {
  Session* s = session(engine);
  if (!s) return win::kInvalidHandle;
  if (!s->txn_lock) return win::kFwpNoTxnInProgress;
  // A fault here, or a failed write below, leaves the transaction open and the lock held; the
  // caller still has to abort or close the session.
  if (auto status = injected("FwpmTransactionCommit0")) return *status;
  // Without a deletion the file is not rewritten. The write comes before the lock is released, so
  // the next session to get the lock loads the new content.
  if (s->changed) {
    if (auto written = replace_state_file(store_file_, s->working.dump(1)); !written) return written.error().code;
  }
  s->txn_lock.reset();
  s->working = json();
  return 0;
}

std::uint32_t FileFilterEngine::transaction_abort(EngineHandle engine) {
  Session* s = session(engine);
  if (!s) return win::kInvalidHandle;
  if (auto status = injected("FwpmTransactionAbort0")) return *status;
  if (!s->txn_lock) return win::kFwpNoTxnInProgress;
  // The file was not touched during the transaction, so dropping the working copy is the whole
  // rollback.
  s->txn_lock.reset();
  s->working = json();
  s->changed = false;
  return 0;
}

std::uint32_t FileFilterEngine::filter_create_enum_handle(EngineHandle engine, EnumHandle* handle) {
  Session* s = session(engine);
  if (!s || handle == nullptr) return s ? win::kInvalidParameter : win::kInvalidHandle;
  if (auto status = injected("FwpmFilterCreateEnumHandle0")) return *status;
  Result<std::vector<FilterEntry>> entries;
  // Inside a transaction the snapshot reflects its uncommitted deletions. Either way the entries
  // are copied, so deleting filters while enumerating does not shift the position.
  if (s->txn_lock) {
    entries = entries_of(s->working);
  } else {
    auto doc = load_store(store_file_);
    if (!doc) return doc.error().code;
    entries = entries_of(*doc);
  }
  if (!entries) return entries.error().code;
  *handle = next_enum_++;
  s->enumerations[*handle] = Session::Enumeration{std::move(*entries), 0};
  return 0;
}

std::uint32_t FileFilterEngine::filter_enum(EngineHandle engine, EnumHandle handle, std::uint32_t requested,
                                            FilterArray** entries, std::uint32_t* returned) {
  Session* s = session(engine);
  if (!s) return win::kInvalidHandle;
  if (entries == nullptr || returned == nullptr) return win::kInvalidParameter;
  auto it = s->enumerations.find(handle);
  if (it == s->enumerations.end()) return win::kFwpInvalidEnumerator;
  if (auto status = injected("FwpmFilterEnum0")) return *status;
  auto& e = it->second;
  // Reaching the end is reported by an empty array with status 0, not by an error, and that array
  // must be freed too. 300 entries fetched 128 at a time give 128, 128, 44 and then 0.
  auto array = std::make_unique<FilterArray>();
  while (array->entries.size() < requested && e.next < e.entries.size()) array->entries.push_back(e.entries[e.next++]);
  *returned = static_cast<std::uint32_t>(array->entries.size());
  *entries = array.release();
  arrays_.insert(*entries);
  return 0;
}

std::uint32_t FileFilterEngine::filter_destroy_enum_handle(EngineHandle engine, EnumHandle handle) {
  Session* s = session(engine);
  if (!s) return win::kInvalidHandle;
  if (auto status = injected("FwpmFilterDestroyEnumHandle0")) return *status;
  return s->enumerations.erase(handle) == 1 ? 0 : win::kFwpInvalidEnumerator;
}

std::uint32_t FileFilterEngine::filter_delete_by_key(EngineHandle engine, const Guid& key) {
  Session* s = session(engine);
  if (!s) return win::kInvalidHandle;
  if (auto status = injected("FwpmFilterDeleteByKey0")) return *status;
  if (s->txn_lock) {
    // An unknown key leaves both the transaction and its changed mark as they were.
    if (!erase_filter(s->working, key)) return win::kFwpFilterNotFound;
    s->changed = true;
    return 0;
  }
  // Outside an explicit transaction the deletion is a transaction of its own.
  auto lock = FileLock::acquire(lock_file_, std::chrono::milliseconds(s->settings.txn_wait_timeout_ms), win::kFwpTimeout);
  if (!lock) return lock.error().code;
  auto doc = load_store(store_file_);
  if (!doc) return doc.error().code;
  if (!erase_filter(*doc, key)) return win::kFwpFilterNotFound;
  if (auto written = replace_state_file(store_file_, doc->dump(1)); !written) return written.error().code;
  return 0;
}

void FileFilterEngine::free_memory(FilterArray** memory) {
  if (memory == nullptr || *memory == nullptr) return;
  // Only a pointer this engine handed out and has not yet freed is deleted; any other is merely
  // set to null.
  if (arrays_.erase(*memory) == 1) delete *memory;
  *memory = nullptr;
}

}  // namespace sweep
