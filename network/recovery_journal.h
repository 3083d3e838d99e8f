#pragma once
// The recovery record: the user's proxy settings from before the takeover (`original`), the
// settings the client installed (`owned`), and, while a guarded re-apply is half done, the step
// in progress (`pending`). It outlives crashes; as long as it exists the client may have to give
// the proxy back.
//
// Callers hold the ProxyRuntime lock around every read and write.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "network/proxy_settings.h"
#include "platform/paths.h"

namespace network {

inline constexpr const char* kJournalCorruptText = "代理恢复记录损坏，请勿覆盖";

struct GuardTransition {
  Snapshot before;          // the registry just before the re-apply wrote
  Snapshot previous_owned;  // the record's `owned` before the re-apply
  bool operator==(const GuardTransition&) const = default;
};

struct Journal {
  Snapshot original;
  Snapshot owned;
  std::optional<GuardTransition> pending;
  bool operator==(const Journal&) const = default;
};

// Whether `current` still shares an endpoint with what this client installed: the record's
// `owned` state, the client's target, or a pending transition's `previous_owned`.
bool proxy_points_to_client(const Snapshot& current, const Journal& journal);

// Compact JSON with the keys in field order; absent fields as null; no "pending" key without one.
std::string write_journal_json(const Journal& journal);
// Reads what write_journal_json writes and more (any key order, unknown keys, arrays in field
// order, white space). Any failure answers kJournalCorruptText.
base::Result<Journal> read_journal_json(std::string_view text);

// The record file in the data directory.
class JournalStore {
 public:
  explicit JournalStore(const platform::Paths& paths) : paths_(paths) {}

  // The data directory (created with its parents) joined with the file name.
  base::Result<std::filesystem::path> path() const;
  // Absent when there is no record.
  base::Result<std::optional<Journal>> load() const;
  // Atomic replacement through the ".pending" sibling; a failure leaves the previous record.
  base::Status commit(const Journal& journal) const;
  // The first write of a takeover: fails when any record exists, and never leaves a partly
  // written record behind (the content is made whole in the sibling and then linked in place).
  base::Status create_exclusive(const Journal& journal) const;
  // Removes the record; a missing one counts as removed. The failure is the system's text.
  base::Status remove() const;
  // Commits and answers the text the caller returns as its error: `message` with
  // "，已保留恢复记录", or with "；保存恢复记录失败：" and the commit's failure.
  std::string commit_with_message(const Journal& journal, std::string_view message) const;

  // Test seam: asked before each file step ("write", "sync", "rename", "link"); a true answer
  // makes that step fail as if the system refused it.
  std::function<bool(std::string_view step)> fail_step_for_testing;

 private:
  base::Status write_temp(const std::filesystem::path& temp, const std::string& bytes) const;
  bool failing(std::string_view step) const { return fail_step_for_testing && fail_step_for_testing(step); }

  const platform::Paths& paths_;
};

}  // namespace network
