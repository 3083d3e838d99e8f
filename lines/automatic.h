#pragma once
// What connecting starts from: the configuration of one line, or for "automatic" a url-test group
// over every usable account line that leaves the choice to the kernel's own delay tests; and the
// companion lines that join a single-line connection, so every usable account line is in the
// running kernel's select group with the chosen one first. In the automatic and companion
// configurations every proxy is named by its entry id, so two lines of the same name stay apart.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "lines/node.h"
#include "lines/records.h"
#include "lines/subscriptions.h"

namespace lines {

inline constexpr std::string_view kAutomaticLineId = "automatic";
inline constexpr std::string_view kLineMissingText = "线路不存在，请刷新线路";
inline constexpr std::string_view kLineConfigInvalidText = "线路配置无效";
inline constexpr std::string_view kNoAutomaticLinesText = "暂无可用于自动选择的线路";
inline constexpr std::string_view kLineWithoutOutboundText = "线路缺少出站";
// The url-test group checks lines against this address, which answers 204.
inline constexpr std::string_view kConnectivityCheckUrl = "https://cp.cloudflare.com/generate_204";
// A companion configuration past this size falls back to the chosen line alone.
inline constexpr std::size_t kCompanionConfigMaxBytes = 524288;

// The lines behind the last automatic selection; `read_current_line` turns the url-test group's
// member back into a line with it.
class AutomaticMembers {
 public:
  std::vector<Entry> get() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void replace(std::vector<Entry> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

struct ConnectConfig {
  Node node;
  std::string config;
  std::string id;
};

// The Node of the first account entry (notice pseudo-lines included) whose id is `id`.
base::Result<Node> find_account_line(const std::vector<Subscription>& subscriptions, std::string_view refresh_address,
                                     std::string_view id);

// Whether `error` says the line asked for is not among the account's lines (told by its kind).
bool is_line_missing_error(const base::Error& error);

// One line's configuration, or the automatic url-test configuration (which replaces `members`).
base::Result<ConnectConfig> build_connect_config(const std::vector<Subscription>& subscriptions,
                                                 std::string_view refresh_address, std::string_view id,
                                                 AutomaticMembers& members);

// A line's delay from a recent successful latency test, or nothing.
using RecentDelay = std::function<std::optional<std::uint16_t>(std::string_view id)>;

// The line "automatic" has prepared ahead of connecting: nothing when any account line (entries
// of the account subscriptions, in stored order) is not native, since then no network request
// is needed; otherwise the native line with the smallest recent delay, a line without one
// counting as 65535 ms and the earlier line winning a tie, so without recent tests the first.
std::optional<Node> automatic_line_to_prepare(const std::vector<Subscription>& subscriptions,
                                              std::string_view refresh_address, const RecentDelay& recent_delay);

// `config` with every other usable, self-contained account line added to a select group whose
// first member is `chosen_id`; unchanged for "automatic" or when the result would be too large.
base::Result<std::string> add_account_lines(std::string_view config, std::string_view chosen_id,
                                            const std::vector<Subscription>& subscriptions,
                                            std::string_view refresh_address);
// The same on a configuration already read, changed in place; answers whether it changed.
base::Result<bool> add_account_lines_to(base::json::Json& config, std::string_view chosen_id,
                                        const std::vector<Subscription>& subscriptions,
                                        std::string_view refresh_address);

// Whether `value` (standing under `key`, empty at the top) refers to nothing outside the
// configuration: no files, programs, plugins or other proxies.
bool is_self_contained_proxy(const base::json::Json& value, std::string_view key = {});

}  // namespace lines
