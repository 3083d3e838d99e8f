/*
 * Compares the configurations before and after a line switch and asks the kernel to close
 * connections that ran through a line dropped from the client group. A connection is picked when
 * its chain names both the client group and a retired line and it started before the switch. The
 * ids are collected and checked before the first close, so a bad list closes nothing. Generation
 * and session are checked again on the way, and a mismatch ends the work as success, because a
 * newer action owns the kernel.
 */
#include "engine/retired_connections.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "base/json.h"
#include "engine/hot_switch.h"

namespace engine {

namespace {

using nlohmann::json;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFileTimeEpochOffsetSeconds = 11644473600;

using base::json::member;

bool is_text(const json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

// The first group with the client's name, or null. The pointer leads into config, which must
// outlive it.
const json* client_group(const json& config) {
  const json* groups = member(config, "proxy-groups");
  if (!groups || !groups->is_array()) return nullptr;
  for (const auto& g : *groups)
    if (const json* name = member(g, "name"); name && is_text(*name, kClientGroup)) return &g;
  return nullptr;
}

bool is_select(const json& group) {
  const json* type = member(group, "type");
  return type && is_text(*type, "select");
}

// Ids become part of a request path, so characters such as / or ? that would change the path are
// refused, as are empty and overlong ids.
bool valid_connection_id(std::string_view id) {
  if (id.empty() || id.size() > kRetiredConnectionIdMaxBytes) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// Clears ok on a missing or non-digit character but never sets it, so one flag can gather several
// fields; the number means nothing once ok is false.
int digits(std::string_view s, std::size_t at, std::size_t n, bool& ok) {
  int v = 0;
  if (at + n > s.size()) {
    ok = false;
    return 0;
  }
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) ok = false;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// RFC 3339 date-time to a file time (100 ns since 1601); none when it does not parse.
std::optional<std::uint64_t> parse_rfc3339_file_time(std::string_view s) {
  bool ok = true;
  int year = digits(s, 0, 4, ok);
  // Twenty is the 19 characters of date and time plus at least one for the zone; testing the size
  // first keeps the indexes in range.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  int month = digits(s, 5, 2, ok), day = digits(s, 8, 2, ok);
  int hour = digits(s, 11, 2, ok), minute = digits(s, 14, 2, ok), second = digits(s, 17, 2, ok);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (!ok || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::size_t i = 19;
  std::uint64_t fraction = 0;  // in 100 ns
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i, scale = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Seven digits make 100 ns units: .123456789 gives 1234567 and the rest is dropped, while .5
      // is padded to 5000000.
      if (scale < 7) {
        fraction = fraction * 10 + static_cast<std::uint64_t>(s[i] - '0');
        ++scale;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    for (; scale < 7; ++scale) fraction *= 10;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    bool ook = true;
    int oh = digits(s, i + 1, 2, ook), om = digits(s, i + 4, 2, ook);
    // In +08:00 the colon is three past the sign. ook is tested first: it is false when the text
    // is too short to index there.
    if (!ook || i + 6 > s.size() || s[i + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, unlike mktime. The offset is subtracted, so 08:00+08:00
  // becomes 00:00 UTC.
  std::int64_t unix_seconds = static_cast<std::int64_t>(timegm(&tm)) - offset;
  std::int64_t since_1601 = unix_seconds + kFileTimeEpochOffsetSeconds;
  if (since_1601 < 0) return std::nullopt;
  return static_cast<std::uint64_t>(since_1601) * 10'000'000u + fraction;
}

std::uint64_t file_time_of(std::chrono::system_clock::time_point t) {
  auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
  return static_cast<std::uint64_t>(since_1970 + kFileTimeEpochOffsetSeconds * 10'000'000);
}

// Runs before each batch and on each closing thread, so env.controller has to bear calls from
// several threads at once.
bool switch_still_current(const RetiredCleanupEnv& env, const SwitchRecord& record) {
  if (env.generation.load() != record.generation) return false;
  auto endpoint = env.controller();
  return endpoint && endpoint->session == record.session;
}

base::Result<std::set<std::string>> old_line_members(const json& old_config) {
  const json* proxies = member(old_config, "proxies");
  if (!proxies || !proxies->is_array()) return base::fail(std::string(kOldLineProxiesInvalid));
  const json* groups = member(old_config, "proxy-groups");
  if (!groups || !groups->is_array()) return base::fail(std::string(kOldLineGroupsInvalid));
  const json* group = client_group(old_config);
  if (!group) return base::fail(std::string(kOldLineGroupsInvalid));
  const json* members = member(*group, "proxies");
  if (!members || !members->is_array()) return base::fail(std::string(kOldLineMembersInvalid));

  std::set<std::string> names;
  for (const auto& p : *proxies)
    if (const json* n = member(p, "name"); n && n->is_string()) names.insert(n->get<std::string>());
  std::set<std::string> out;
  for (const auto& m : *members) {
    if (m.is_string()) {
      const auto& name = m.get_ref<const std::string&>();
      // Built-in targets and names without a proxy entry, such as nested groups, do not count as a
      // line that can be retired.
      if (name != "PASS" && name != "DIRECT" && name != "REJECT" && names.contains(name)) out.insert(name);
    }
    // In a select group the first entry is taken as the chosen one, so the loop ends there even if
    // that entry did not count.
    if (is_select(*group)) break;
  }
  return out;
}

// Unlike the old side this reports no error: a missing group or list gives an empty set, and then
// each old member counts as retired. DIRECT stays in, as the clean-up only subtracts this set.
std::set<std::string> new_line_members(const json& new_config) {
  std::set<std::string> out;
  const json* group = client_group(new_config);
  const json* members = group ? member(*group, "proxies") : nullptr;
  if (!members || !members->is_array()) return out;
  for (const auto& m : *members) {
    if (m.is_string()) out.insert(m.get<std::string>());
    if (is_select(*group)) break;
  }
  return out;
}

base::Status close_retired_connections(const RetiredCleanupEnv& env, const SwitchRecord& record) {
  if (env.generation.load() != record.generation) return {};
  auto endpoint = env.controller();
  if (!endpoint || endpoint->session != record.session) return {};

  auto answer = TRY(controller_request(*endpoint, "/connections", false));
  auto old_parsed = base::json::parse(record.old_config);
  if (!old_parsed) return base::fail(std::string(kOldLineConfigInvalid));
  auto old_members = TRY(old_line_members(*old_parsed));
  auto new_parsed = base::json::parse(record.new_config);
  if (!new_parsed) return base::fail(std::string(kNewLineConfigInvalid));
  auto new_members = new_line_members(*new_parsed);
  std::set<std::string> retired;
  // set_difference needs sorted input, which std::set gives: old A, B, C minus new B leaves A and
  // C.
  std::set_difference(old_members.begin(), old_members.end(), new_members.begin(), new_members.end(),
                      std::inserter(retired, retired.begin()));

  const json* connections = member(answer, "connections");
  if (!connections || !connections->is_array()) return base::fail(std::string(kKernelConnectionsMissing));
  std::vector<std::string> ids;
  for (const auto& c : *connections) {
    const json* chains = member(c, "chains");
    if (!chains || !chains->is_array()) continue;
    bool through_group = false, through_retired = false;
    for (const auto& link : *chains) {
      if (!link.is_string()) continue;
      if (is_text(link, kClientGroup)) through_group = true;
      if (retired.contains(link.get_ref<const std::string&>())) through_retired = true;
    }
    // A connection that reached the same line without the client group stays open.
    if (!through_group || !through_retired) continue;
    const json* start = member(c, "start");
    if (!start || !start->is_string()) continue;
    auto started = parse_rfc3339_file_time(start->get_ref<const std::string&>());
    // An unreadable start time keeps the connection; one equal to the switch time counts as new.
    if (!started || *started >= record.started_at) continue;
    const json* id = member(c, "id");
    if (!id || !id->is_string() || !valid_connection_id(id->get_ref<const std::string&>()))
      return base::fail(std::string(kKernelConnectionIdInvalid));
    ids.push_back(id->get<std::string>());
    // Exactly the maximum passes; one more fails the whole clean-up with nothing closed yet.
    if (ids.size() > kRetiredConnectionsMax) return base::fail(std::string(kTooManyRetiredConnections));
  }
  if (ids.empty()) return {};

  auto closing_started = std::chrono::steady_clock::now();
  std::size_t failures = 0;
  for (std::size_t at = 0; at < ids.size(); at += kRetiredCloseBatch) {
    if (!switch_still_current(env, record)) return {};
    // The budget is looked at between batches, so a batch already started runs to its end.
    if (std::chrono::steady_clock::now() - closing_started > env.budget)
      return base::fail(base::ErrorKind::kTimeout, std::string(kRetiredCleanupTimedOut));
    std::size_t end = std::min(ids.size(), at + kRetiredCloseBatch);
    // Each thread writes its own char without a lock. A vector of bool packs elements into shared
    // words, and such writes would race.
    std::vector<char> failed(end - at, 1);
    {
      // Leaving this block joins the threads, so failed is complete before it is counted.
      std::vector<std::jthread> closes;
      for (std::size_t i = at; i < end; ++i)
        closes.emplace_back([&, i] {
          if (!switch_still_current(env, record)) {
            failed[i - at] = 0;
            return;
          }
          failed[i - at] = controller_request(*endpoint, "/connections/" + ids[i], true) ? 0 : 1;
        });
    }
    // A failed close does not stop later batches; the sum is reported at the end.
    failures += static_cast<std::size_t>(std::count(failed.begin(), failed.end(), 1));
  }
  if (failures > 0) return base::fail(std::string(kRetiredClosePartial));
  return {};
}

}  // namespace engine
