/*
 * Converts the recovery record to and from JSON and keeps it in a single file that is only ever
 * swapped in whole. On the way in, load reads the bytes, read_journal_json parses them, and the
 * read_ helpers walk the tree, throwing NotARecord at the first mismatch; that exception ends in
 * read_journal_json, which turns it into the corrupt-record text. On the way out, the text goes
 * through write_temp into a sibling file, which commit renames over the record and
 * create_exclusive links into place. The class takes no lock itself.
 */
#include "network/recovery_journal.h"

#include <limits>

#include <fmt/format.h>

#include "storage/atomic_file.h"
#include "base/fs.h"
#include "base/json.h"
#include "network/constants.h"
#include "storage/files.h"

namespace network {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using base::json::OrderedJson;

constexpr const char* kSaveFailed = "无法保存代理恢复记录";
constexpr const char* kCommitFailed = "无法提交代理恢复记录";

// Reading stops at the first thing that is not a record; the reason is not shown to anyone,
// because every caller answers the one corrupt-record text.
struct NotARecord {};

// Null means the value is absent. Numbers must fit 32 bits: 4294967295 is read, 4294967296 throws,
// and so does 1.0, because it is stored as a floating-point number.
std::optional<std::uint32_t> read_enabled(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  // is_number_integer is also true for unsigned numbers, so those are excluded here; otherwise a
  // too large one would be tested again as signed. A parsed -1 gets this far and fails the test
  // against 0.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  throw NotARecord{};
}

std::optional<std::string> read_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  throw NotARecord{};
}

// The array form goes by position and needs exactly four elements, as in [0,"a:1",null,null]. The
// object form goes by name, and a missing key reads the same as null. Unknown keys are passed
// over.
Snapshot read_snapshot(const Json& v) {
  Snapshot s;
  if (v.is_array()) {
    if (v.size() != 4) throw NotARecord{};
    return Snapshot{read_enabled(v[0]), read_text(v[1]), read_text(v[2]), read_text(v[3])};
  }
  if (!v.is_object()) throw NotARecord{};
  if (auto it = v.find("enabled"); it != v.end()) s.enabled = read_enabled(*it);
  if (auto it = v.find("server"); it != v.end()) s.server = read_text(*it);
  if (auto it = v.find("bypass"); it != v.end()) s.bypass = read_text(*it);
  if (auto it = v.find("pac"); it != v.end()) s.pac = read_text(*it);
  return s;
}

// Call this only on a value already known to be an object. The reference points into that object
// and is valid only as long as the document is.
const Json& required(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw NotARecord{};
  return *it;
}

// Unlike the fields of a snapshot, both halves are mandatory: a step with only one of them cannot
// be undone or recognised.
GuardTransition read_transition(const Json& v) {
  if (v.is_array()) {
    if (v.size() != 2) throw NotARecord{};
    return GuardTransition{read_snapshot(v[0]), read_snapshot(v[1])};
  }
  if (!v.is_object()) throw NotARecord{};
  return GuardTransition{read_snapshot(required(v, "before")), read_snapshot(required(v, "previous_owned"))};
}

std::optional<GuardTransition> read_pending(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return read_transition(v);
}

// The positions are original, owned and an optional pending step. Their order matters, because
// swapped snapshots would make a restore write the client's own settings back as the user's.
Journal read_journal(const Json& v) {
  if (v.is_array()) {
    if (v.size() != 2 && v.size() != 3) throw NotARecord{};
    Journal j{read_snapshot(v[0]), read_snapshot(v[1]), std::nullopt};
    if (v.size() == 3) j.pending = read_pending(v[2]);
    return j;
  }
  if (!v.is_object()) throw NotARecord{};
  Journal j{read_snapshot(required(v, "original")), read_snapshot(required(v, "owned")), std::nullopt};
  if (auto it = v.find("pending"); it != v.end()) j.pending = read_pending(*it);
  return j;
}

// Absent fields are written as null, not left out or written as "", so the difference between a
// missing and an empty value survives the file. The order of these assignments is the order of the
// keys.
OrderedJson snapshot_json(const Snapshot& s) {
  OrderedJson o = OrderedJson::object();
  o["enabled"] = s.enabled ? OrderedJson(*s.enabled) : OrderedJson(nullptr);
  o["server"] = s.server ? OrderedJson(*s.server) : OrderedJson(nullptr);
  o["bypass"] = s.bypass ? OrderedJson(*s.bypass) : OrderedJson(nullptr);
  o["pac"] = s.pac ? OrderedJson(*s.pac) : OrderedJson(nullptr);
  return o;
}

// The sibling differs from the record only in its extension. Being in the same directory keeps the
// rename and the link within one file system.
fs::path temp_path_of(const fs::path& journal) {
  fs::path temp = journal;
  temp.replace_extension(kRecoveryJournalTempExtension);
  return temp;
}

}  // namespace

bool proxy_points_to_client(const Snapshot& current, const Journal& journal) {
  if (shares_proxy_endpoint(current, journal.owned)) return true;
  if (shares_proxy_endpoint(current, client_proxy_target(current))) return true;
  return journal.pending && shares_proxy_endpoint(current, journal.pending->previous_owned);
}

std::string write_journal_json(const Journal& journal) {
  OrderedJson o = OrderedJson::object();
  o["original"] = snapshot_json(journal.original);
  o["owned"] = snapshot_json(journal.owned);
  if (journal.pending) {
    OrderedJson p = OrderedJson::object();
    p["before"] = snapshot_json(journal.pending->before);
    p["previous_owned"] = snapshot_json(journal.pending->previous_owned);
    o["pending"] = std::move(p);
  }
  return base::json::dump(o);
}

// Parse errors, NotARecord and the library's own type errors all end in the same text, so a caller
// can recognise a corrupt record by comparing it.
base::Result<Journal> read_journal_json(std::string_view text) {
  auto doc = base::json::parse(text);
  if (!doc) return base::fail(kJournalCorruptText);
  try {
    return read_journal(*doc);
  } catch (const NotARecord&) {
    return base::fail(kJournalCorruptText);
  } catch (const Json::exception&) {
    return base::fail(kJournalCorruptText);
  }
}

// Creates the directory as a side effect, so even a load or a remove can fail here before the
// record is touched.
base::Result<fs::path> JournalStore::path() const {
  auto dir = TRY(paths_.data_dir());
  TRY_STATUS(storage::create_private_dirs(dir));
  return dir / kRecoveryJournalFileName;
}

base::Result<std::optional<Journal>> JournalStore::load() const {
  auto file = TRY(path());
  auto bytes = storage::read_file_nofollow(file, kRecoveryJournalReadLimitBytes);
  if (!bytes) {
    // Only a missing file means that there is no record. Other read errors are passed on, because
    // treating them as "no record" would let a takeover start without knowing the user's saved
    // settings.
    if (storage::is_missing(bytes.error())) return std::optional<Journal>{};
    return std::unexpected(bytes.error());
  }
  return std::optional<Journal>(TRY(read_journal_json(*bytes)));
}

// The order matters: the mode is restricted before any content is in the file, and the content is
// synced before the caller gives it the record's name.
base::Status JournalStore::write_temp(const fs::path& temp, const std::string& bytes) const {
  auto fd = storage::open_nofollow(temp, storage::open_flags(storage::OpenFor::kReplacing));
  if (!fd) return base::fail(kSaveFailed);
  if (!storage::set_mode(fd->get(), storage::kOwnerOnlyFileMode)) return base::fail(kSaveFailed);
  if (failing("write") || !base::write_all(fd->get(), bytes)) return base::fail(kSaveFailed);
  if (failing("sync") || !base::sync_fd(fd->get())) return base::fail(kSaveFailed);
  return {};
}

// Until the rename, the previous record is untouched, so failures in write_temp cost nothing but
// the sibling, which is removed again. Only a failed rename answers kCommitFailed.
base::Status JournalStore::commit(const Journal& journal) const {
  auto file = TRY(path());
  fs::path temp = temp_path_of(file);
  std::string bytes = write_journal_json(journal);
  auto done = [&]() -> base::Status {
    TRY_STATUS(write_temp(temp, bytes));
    if (failing("rename") || !storage::rename_file(temp, file)) return base::fail(kCommitFailed);
    return {};
  }();
  if (!done) {
    (void)storage::remove_file(temp);
    return done;
  }
  // The rename changes the directory, not the file, so the directory is flushed as well.
  storage::flush_directory(file.parent_path());
  return {};
}

base::Status JournalStore::create_exclusive(const Journal& journal) const {
  auto file = TRY(path());
  fs::path temp = temp_path_of(file);
  std::string bytes = write_journal_json(journal);
  // The record appears whole or not at all: a crash before the link leaves only the sibling,
  // which the next write overwrites, never a half record that would block every takeover.
  auto done = [&]() -> base::Status {
    TRY_STATUS(write_temp(temp, bytes));
    // A link fails when the name is already taken, where a rename would replace it; this is what
    // makes the first write exclusive. Afterwards the sibling is just a second name for the same
    // file and can be removed without losing the record.
    if (failing("link") || !storage::link_file(temp, file)) return base::fail(kSaveFailed);
    return {};
  }();
  (void)storage::remove_file(temp);
  if (!done) return done;
  storage::flush_directory(file.parent_path());
  return {};
}

base::Status JournalStore::remove() const {
  auto file = TRY(path());
  return storage::remove_file(file);
}

// Answers a text and not a status because the caller is already failing; the result of the commit
// only decides how its message ends.
std::string JournalStore::commit_with_message(const Journal& journal, std::string_view message) const {
  auto committed = commit(journal);
  if (committed) return fmt::format("{}，已保留恢复记录", message);
  return fmt::format("{}；保存恢复记录失败：{}", message, committed.error().text);
}

}  // namespace network
