/*
 * Turns stored subscription files into `Subscription` values and back, and answers the questions a
 * save asks about them. Reading is all or nothing: one bad file fails the whole list, so
 * clear_account_subscriptions_in goes file by file to get through a store that no longer reads.
 * SubscriptionStoreCache wraps the same read and keeps its result beside the raw bytes it came
 * from, under one mutex. The helpers after that pick out the account's lines, carry old entry ids
 * over to new nodes and word failures; they touch no files themselves.
 */
#include "lines/subscriptions.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "storage/atomic_file.h"
#include "base/text.h"
#include "lines/constants.h"
#include "storage/private_store.h"
#include "platform/paths.h"

namespace lines {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

base::Result<Subscription> read_subscription_value(const Json& value) {
  json::RecordReader record(value, "struct Subscription",
                            {"id", "name", "url", "updatedAt", "routeRevision", "entries", "airportRules",
                             "usage"},
                            json::RecordOptions().min_elements(6));
  Subscription out;
  // TRY returns at the first member that fails, so this order decides which one the error names
  // when several are missing.
  out.id = TRY(record.required<std::string>("id"));
  out.name = TRY(record.required<std::string>("name"));
  out.url = TRY(record.required<std::string>("url"));
  out.updated_at = TRY(record.required<std::uint64_t>("updatedAt"));
  out.route_revision = TRY(record.optional_or<std::uint64_t>("routeRevision", 0));
  out.entries = TRY(record.required("entries", read_entries));
  if (auto rules = TRY(record.optional("airportRules", read_airport_rules))) out.airport_rules = std::move(*rules);
  out.usage = TRY(record.optional<std::string>("usage"));
  return out;
}

// Removes one file if it is there; a link is removed itself, never followed.
base::Status remove_if_present(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  // A file already gone counts as removed, so a caller may pass both names of a subscription
  // although one may not exist.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::fail(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
  }
  return {};
}

// Looks at a link itself, so a dangling link counts as present and set_aside will not pick its
// name as free. A failed look sets ec and counts as not present.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Moves a damaged stored file aside under a name the store never reads.
base::Result<std::optional<fs::path>> set_aside(const fs::path& path, std::uint64_t now_seconds) {
  // An absent file is no error but an empty result, which lets the caller try both names and
  // report what really moved.
  if (!present(path)) return std::optional<fs::path>();
  const std::string base_name = fmt::format("{}{}{}", path.filename().string(), kDamagedSuffix, now_seconds);
  fs::path target = path.parent_path() / base_name;
  // A rename can replace an existing target, so a free name is looked for first:
  // 4.enc.damaged-1700000000, then 4.enc.damaged-1700000000-1, then -2.
  for (int n = 1; present(target); ++n) target = path.parent_path() / fmt::format("{}-{}", base_name, n);
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) return base::fail(fmt::format("cannot move {} aside: {}", path.string(), ec.message()));
  return std::optional<fs::path>(std::move(target));
}

}  // namespace

// Joins the two parts as they are, so the origin must come without a trailing slash. An extra
// slash would give another address, and stored subscriptions would no longer compare equal to it.
std::string subscription_refresh_address(std::string_view default_api_origin) {
  return fmt::format("{}{}", default_api_origin, kSubscriptionRefreshPath);
}

bool is_account_subscription(const Subscription& subscription, std::string_view refresh_address) {
  return subscription.url == refresh_address;
}

std::string write_subscription(const Subscription& subscription) {
  OrderedJson out;
  out["id"] = subscription.id;
  out["name"] = subscription.name;
  out["url"] = subscription.url;
  out["updatedAt"] = subscription.updated_at;
  out["routeRevision"] = subscription.route_revision;
  OrderedJson entries = OrderedJson::array();
  for (const auto& entry : subscription.entries) entries.push_back(write_entry(entry));
  out["entries"] = std::move(entries);
  out["airportRules"] = write_airport_rules(subscription.airport_rules);
  // A missing usage is written as null rather than left out, and reading takes the null back as
  // none.
  out["usage"] = subscription.usage ? OrderedJson(*subscription.usage) : OrderedJson(nullptr);
  return json::dump(out);
}

base::Result<Subscription> read_subscription(std::string_view text) {
  return json::read_text(text, read_subscription_value);
}

base::Result<fs::path> subscriptions_dir(const platform::Paths& paths) {
  fs::path dir = TRY(paths.data_dir()) / kSubscriptionsFolder;
  // Runs at every call, so even a read through `paths` creates the folder; read_subscriptions_in
  // does not.
  TRY_STATUS(storage::create_private_dirs(dir));
  return dir;
}

base::Result<fs::path> subscription_file_path_in(const fs::path& dir, std::string_view id) {
  // With digits only, no separator or ".." can enter the file name, so the path stays inside
  // `dir`.
  if (!base::text::is_ascii_digits(id)) return base::fail(std::string(kSubscriptionIdInvalidText));
  return dir / fmt::format("{}.json", id);
}

base::Result<fs::path> subscription_file_path(const platform::Paths& paths, std::string_view id) {
  // Checked here as well as in subscription_file_path_in, because subscriptions_dir creates the
  // folder and a refused id must leave nothing on disk.
  if (!base::text::is_ascii_digits(id)) return base::fail(std::string(kSubscriptionIdInvalidText));
  return subscription_file_path_in(TRY(subscriptions_dir(paths)), id);
}

base::Result<std::vector<Subscription>> read_subscriptions_in(const fs::path& dir) {
  if (!present(dir)) return std::vector<Subscription>();
  // A missing key also reads as "missing" from the store; here it means the files are lost.
  auto files = storage::load_private_cache_dir(dir);
  // The store's own error is dropped for one fixed text, whether the key is lost or a file does
  // not decrypt.
  if (!files) return base::fail(std::string(kSubscriptionsUnreadableText));
  std::vector<Subscription> out;
  out.reserve(files->size());
  for (const auto& file : *files) {
    auto subscription = read_subscription(file.bytes);
    if (!subscription) return base::fail(std::string(kSubscriptionCorruptText));
    out.push_back(std::move(*subscription));
  }
  return out;
}

base::Result<std::vector<Subscription>> read_subscriptions(const platform::Paths& paths) {
  return read_subscriptions_in(TRY(subscriptions_dir(paths)));
}

namespace {

// Larger stores are decoded at every read rather than copied.
constexpr std::size_t kStoreCacheMaxFileBytes = 64 * 1024 * 1024;

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The folder's subscription files and key, by name, with their bytes; nothing when one of them
// cannot be read whole (it is then decoded as it is, and not kept).
std::optional<std::vector<std::pair<std::string, std::string>>> store_files(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // No folder is a valid state with no files. It compares equal to an earlier empty state, so
    // repeated reads of an absent store need no new decode.
    if (ec == std::errc::no_such_file_or_directory) return files;
    return std::nullopt;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    const std::string ext = path.extension().string();
    // Takes 12.enc and 12.json but not 4.enc.damaged-1700000000, whose extension is
    // .damaged-1700000000. Setting a file aside therefore looks like a removal to the cache.
    const bool stored = (ext == ".enc" || ext == ".json") && is_digits(path.stem().string());
    if (!stored && name != storage::kPrivateCacheKeyName) continue;
    auto bytes = storage::read_file_nofollow(path, kStoreCacheMaxFileBytes);
    // Leaving the file out instead would let a change in it go unseen and an outdated result pass
    // as current.
    if (!bytes) return std::nullopt;
    files.emplace_back(name, std::move(*bytes));
  }
  // A failed increment ends the loop just as the last file does; ec alone tells a listing cut
  // short from a full one.
  if (ec) return std::nullopt;
  // Directory order is unspecified, and the comparison of two listings goes by position.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

base::Result<SubscriptionStoreCache::Decoded> SubscriptionStoreCache::read(const fs::path& dir) {
  // Held through the decode as well, so a second caller waits and can then use the result just
  // kept instead of decoding the same files again.
  std::lock_guard lock(mutex_);
  auto before = store_files(dir);
  // files_ and decoded_ are set and reset together, so a match here means decoded_ holds a list.
  // Callers share that list; a later decode swaps the pointer and leaves theirs intact.
  if (before && files_ && *before == *files_) return decoded_;
  // Counted before decoding, so a failed read counts too. On failure TRY leaves the kept pair
  // alone, and it serves again if the files return to those bytes.
  ++decodes_;
  auto decoded = std::make_shared<const std::vector<Subscription>>(TRY(read_subscriptions_in(dir)));
  // Kept only when nothing changed while it was decoded, so the kept files are the decoded ones.
  auto after = store_files(dir);
  if (before && after && *before == *after) {
    files_ = std::move(*after);
    decoded_ = decoded;
  } else {
    // The caller still gets this decode, but the next read finds nothing kept and decodes again.
    files_.reset();
    decoded_.reset();
  }
  return decoded;
}

base::Result<SubscriptionStoreCache::Decoded> SubscriptionStoreCache::read(const platform::Paths& paths) {
  return read(TRY(subscriptions_dir(paths)));
}

std::uint64_t SubscriptionStoreCache::decodes() const {
  std::lock_guard lock(mutex_);
  return decodes_;
}

base::Result<ClearReport> clear_account_subscriptions_in(const fs::path& dir, std::string_view refresh_address,
                                                         const base::Clock& clock) {
  auto files = storage::private_cache_numbered_files(dir);
  if (!files) {
    if (storage::is_missing(files.error())) return ClearReport{};
    return std::unexpected(std::move(files).error());
  }
  ClearReport report;
  // Taken once, so the files set aside in one run share a stamp.
  const std::uint64_t now = unix_time_seconds(clock);
  for (const auto& logical : *files) {
    const fs::path stored = storage::private_cache_stored_path(logical);
    auto bytes = storage::read_private_cache(logical);
    // If a file is still there although the store reports it missing, control falls through with
    // no subscription and the file is set aside. This is the path a lost key takes.
    if (!bytes && storage::is_missing(bytes.error())) {
      // Gone since the listing, or its key is gone: without the key it can never be read again.
      if (!present(stored) && !present(logical)) continue;
    }
    std::optional<Subscription> subscription;
    if (bytes) {
      if (auto parsed = read_subscription(*bytes)) subscription = std::move(*parsed);
    }
    if (!subscription) {
      // Either name may exist, and one left behind would fail the next read.
      for (const auto& path : {logical, stored}) {
        if (auto moved = TRY(set_aside(path, now))) report.set_aside.push_back(std::move(*moved));
      }
      continue;
    }
    if (!is_account_subscription(*subscription, refresh_address)) continue;
    TRY_STATUS(remove_if_present(logical));
    TRY_STATUS(remove_if_present(stored));
    // The id comes from the file name, not from the document.
    report.removed.push_back(logical.stem().string());
  }
  return report;
}

void for_each_account_line_entry(const std::vector<Subscription>& subscriptions, std::string_view refresh_address,
                                 const std::function<bool(const Entry&)>& visit) {
  for (const auto& subscription : subscriptions) {
    if (!is_account_subscription(subscription, refresh_address)) continue;
    for (const auto& entry : subscription.entries) {
      if (is_info_entry(entry.node.name)) continue;
      // Leaves both loops, so later subscriptions are not visited either.
      if (!visit(entry)) return;
    }
  }
}

std::vector<Entry> account_line_entries(const std::vector<Subscription>& subscriptions,
                                        std::string_view refresh_address) {
  std::vector<Entry> out;
  // Copies each entry, so the result does not depend on the life of `subscriptions`.
  for_each_account_line_entry(subscriptions, refresh_address, [&](const Entry& entry) {
    out.push_back(entry);
    return true;
  });
  return out;
}

base::Result<base::Url> validate_subscription_url(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) return base::fail(std::string(kSubscriptionUrlInvalidText));
  if (!url->is_https() || !url->has_host() || !url->username().empty() || url->password().has_value()) {
    return base::fail(std::string(kSubscriptionUrlUnsafeText));
  }
  return url;
}

bool same_node_entries(const Subscription* old, const std::vector<Entry>& entries, const AirportRules& airport_rules) {
  if (old == nullptr || old->entries.size() != entries.size()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Compared position by position: the same lines in another order count as a change.
    if (old->entries[i].id != entries[i].id || !same_node(old->entries[i].node, entries[i].node)) return false;
  }
  return same_airport_rules(old->airport_rules, airport_rules);
}

bool same_airport_rules(const AirportRules& a, const AirportRules& b) {
  // The size test must come before std::equal, which walks b.geoip for as many elements as a.geoip
  // has.
  if (a.rules != b.rules || a.targets != b.targets || a.error != b.error || a.geoip.size() != b.geoip.size())
    return false;
  // A list is stamped when it is filled in (the built-in LAN list at every save), so the stamp
  // says nothing about whether the rules changed; the codes and their networks do.
  return std::equal(a.geoip.begin(), a.geoip.end(), b.geoip.begin(),
                    [](const auto& x, const auto& y) { return x.first == y.first && x.second.cidrs == y.second.cidrs; });
}

// Meant to be called for one new node after another, with each result added to `placed` before the
// next call. Two old entries of one name are then handed out in stored order, and a third node of
// that name gets null.
const Entry* find_matching_entry(const Subscription* old, const Node& node, const std::vector<Entry>& placed) {
  if (old == nullptr) return nullptr;
  auto kvr_id = [](const Node& n) -> const std::string* {
    auto it = n.parameters.find(kKvrNodeIdKey);
    return it != n.parameters.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  for (const auto& candidate : old->entries) {
    if (candidate.node.protocol != node.protocol) continue;
    if (node.protocol == kVexpathProtocol) {
      const std::string* a = kvr_id(candidate.node);
      const std::string* b = kvr_id(node);
      // A vexpath node without a string id on either side matches nothing; there is no fallback to
      // the name.
      if (a == nullptr || b == nullptr || !base::text::equals_ignore_ascii_case(*a, *b)) continue;
    } else if (candidate.node.name != node.name) {
      continue;
    }
    bool taken = false;
    for (const auto& entry : placed) taken = taken || entry.id == candidate.id;
    if (!taken) return &candidate;
  }
  return nullptr;
}

std::string describe_validation_error(std::string_view failure, std::string_view line_name) {
  // The templates are passed through fmt::runtime, so a malformed one shows up only when the text
  // is built.
  if (failure == kValidationFailedText) return fmt::format(fmt::runtime(kLineValidationFailedText), line_name);
  return keep_subscription_error(failure);
}

std::string keep_subscription_error(std::string_view failure) {
  return fmt::format(fmt::runtime(kKeepSubscriptionText), failure);
}

base::Status validate_built_config(const base::Result<LineConfig>& built,
                                   const std::function<base::Status(const std::string& config)>& validate) {
  // A failed build passes its own error on, and `validate` is not called.
  if (!built) return std::unexpected(built.error());
  return validate(built->text);
}

bool is_airport_source(const base::Result<std::string>& source) { return source && *source == "airport"; }

std::uint64_t unix_time_seconds(const base::Clock& clock) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  // Without the clamp, -5 would wrap to 18446744073709551611.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace lines
