#pragma once
// The subscriptions store: one `Subscription` per file, `subscriptions/<id>.json` of the private
// file store (on disk `<id>.enc`), in the application data directory. The store keeps nothing in
// memory; every reader reads the files anew.
//
// Only the account subscription supplies lines: the one whose `url` is, byte for byte, the
// operator's subscription-refresh address (the default API origin followed by
// kSubscriptionRefreshPath).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/url.h"
#include "lines/node.h"
#include "lines/records.h"

namespace platform {
class Paths;
}

namespace lines {

struct Subscription {
  std::string id;  // ASCII digits; also the file's name
  std::string name;
  std::string url;
  std::uint64_t updated_at = 0;      // Unix seconds of the last save
  std::uint64_t route_revision = 0;  // raised by every save that changes lines or rules
  std::vector<Entry> entries;
  AirportRules airport_rules;
  std::optional<std::string> usage;
};

// The address that marks the account subscription.
std::string subscription_refresh_address(std::string_view default_api_origin);
bool is_account_subscription(const Subscription& subscription, std::string_view refresh_address);

// ---- documents -------------------------------------------------------------------------------

// The stored document: {id, name, url, updatedAt, routeRevision, entries, airportRules, usage}.
std::string write_subscription(const Subscription& subscription);
// id, name, url, updatedAt and entries required; routeRevision (0), airportRules (empty) and usage
// (none) default; unknown keys skipped; nothing may follow the object.
base::Result<Subscription> read_subscription(std::string_view text);

// ---- files -----------------------------------------------------------------------------------

// `<data>/subscriptions`, created with its missing parents.
base::Result<std::filesystem::path> subscriptions_dir(const platform::Paths& paths);
// `<dir>/<id>.json`; "订阅 ID 无效" unless the id is a non-empty run of ASCII digits (checked
// before the folder is touched).
base::Result<std::filesystem::path> subscription_file_path(const platform::Paths& paths, std::string_view id);
base::Result<std::filesystem::path> subscription_file_path_in(const std::filesystem::path& dir,
                                                              std::string_view id);

// Every stored subscription in ascending byte order of the file stems ("10" before "9").
// A listing or decryption failure of any file is "读取订阅失败", a file that is not a
// `Subscription` "订阅数据损坏"; no partial list. A missing folder reads as empty.
base::Result<std::vector<Subscription>> read_subscriptions_in(const std::filesystem::path& dir);
base::Result<std::vector<Subscription>> read_subscriptions(const platform::Paths& paths);

// The decoded store, decoded again only when the folder's files changed. Every read still lists
// the folder and compares each stored file (and the key) byte for byte with the files the kept
// subscriptions were decoded from, so a changed, added or removed file is always seen; what a
// read of an unchanged store saves is the decryption and the parsing, which grow with the lines.
class SubscriptionStoreCache {
 public:
  using Decoded = std::shared_ptr<const std::vector<Subscription>>;
  base::Result<Decoded> read(const std::filesystem::path& dir);
  base::Result<Decoded> read(const platform::Paths& paths);
  // How many reads decoded the store.
  std::uint64_t decodes() const;

 private:
  using Files = std::vector<std::pair<std::string, std::string>>;
  mutable std::mutex mutex_;
  std::optional<Files> files_;  // guarded by mutex_
  Decoded decoded_;             // guarded by mutex_
  std::uint64_t decodes_ = 0;   // guarded by mutex_
};

// What clearing the account's lines did.
struct ClearReport {
  std::vector<std::string> removed;                   // ids of account subscriptions deleted
  std::vector<std::filesystem::path> set_aside;       // damaged files moved out of the store's way
};

// Deletes the stored files (`<id>.json` and `<id>.enc`) of every account subscription and keeps
// the other subscriptions. A stored file that cannot be read or is not a `Subscription` cannot
// be told apart, and would otherwise fail every later read of the store: it is renamed to
// `<file>.damaged-<unix seconds>` beside itself, so the account's lines can be fetched again and
// nothing is destroyed. A failed delete or rename stops there with the system's text, leaving the
// remaining files in place.
base::Result<ClearReport> clear_account_subscriptions_in(const std::filesystem::path& dir,
                                                         std::string_view refresh_address,
                                                         const base::Clock& clock);

// ---- the account's lines ---------------------------------------------------------------------

// The entries of the account subscriptions (subscriptions in list order, entries in stored order)
// that are not notice pseudo-lines, visited lazily: the visitor answers false to stop.
void for_each_account_line_entry(const std::vector<Subscription>& subscriptions,
                                 std::string_view refresh_address,
                                 const std::function<bool(const Entry&)>& visit);
// The same, collected.
std::vector<Entry> account_line_entries(const std::vector<Subscription>& subscriptions,
                                        std::string_view refresh_address);

// ---- helpers of the save ---------------------------------------------------------------------

// "订阅地址无效" when the text is not an absolute URL; "订阅地址须为 HTTPS，不支持网址中的账号密码"
// when it is not https, has no host, or carries a user name or password.
base::Result<base::Url> validate_subscription_url(std::string_view text);

// True when an old subscription exists with the same number of entries, each position holding
// the same id, name, protocol, server, port and parameters, and the same airport rules.
bool same_node_entries(const Subscription* old, const std::vector<Entry>& entries,
                       const AirportRules& airport_rules);
// The same rules, targets, error and GEOIP lists (codes and networks); when a list was stamped
// does not count.
bool same_airport_rules(const AirportRules& a, const AirportRules& b);

// The first old entry with the same protocol, the same name (vexpath: the same `kvr_node_id`
// ignoring ASCII case) and an id no entry placed so far carries.
const Entry* find_matching_entry(const Subscription* old, const Node& node, const std::vector<Entry>& placed);

// "线路“{name}”校验失败，原订阅保持不变" for the kernel's refusal, else "{text}，原订阅保持不变".
std::string describe_validation_error(std::string_view failure, std::string_view line_name);
std::string keep_subscription_error(std::string_view failure);

// The result of building a line's configuration, tested by `validate` when it was built.
base::Status validate_built_config(const base::Result<LineConfig>& built,
                                   const std::function<base::Status(const std::string& config)>& validate);

// True when the effective rule source was obtained and is exactly "airport".
bool is_airport_source(const base::Result<std::string>& source);

// Whole seconds since 1970; 0 for a clock set before it.
std::uint64_t unix_time_seconds(const base::Clock& clock);

}  // namespace lines
