#pragma once
// The subscription commands: `subscription_save` keeps the account's lines only after every line
// passed the kernel's own configuration test, gives lines that are still there their old entry
// ids, and counts `routeRevision` only when the lines or the rules changed; nothing of a failed
// save reaches the disk. `subscriptions_list` answers one summary per stored subscription.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "engine/kernel_files.h"
#include "lines/node.h"
#include "lines/records.h"

namespace platform {
class Paths;
}

namespace lines {

struct SubscriptionSaveRequest {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> url;
  std::vector<Node> nodes;
  std::optional<AirportRules> airport_rules;
  std::optional<std::string> usage;
};

struct SubscriptionDeps {
  const platform::Paths& paths;
  // The operator's subscription-refresh address: the only address a save accepts.
  std::string refresh_address;
  // The engine state lock, held for the whole save: status reads and kernel starts wait meanwhile.
  std::mutex& engine_lock;
  // The checked kernel executable and its work directory, asked once per save.
  std::function<base::Result<engine::KernelLaunch>()> kernel_launch;
  // The kernel's configuration test.
  std::function<base::Status(const engine::KernelLaunch& kernel, const std::string& config)> validate;
  // Fills the GEOIP lists the rules need.
  std::function<base::Status(AirportRules& rules)> update_geoip;
  // The rule source in force, "client" or "airport".
  std::function<base::Result<std::string>()> effective_rule_source;
  // A line's configuration with the operator's rules (default advanced settings).
  std::function<base::Result<std::string>(const std::string& config, const AirportRules& rules)> airport_rule_config;
  const base::Clock& clock = base::system_clock();
  // Lines tested by the kernel at the same time.
  std::size_t parallel_tests = 4;
};

// Blocking. Answers the saved subscription's id.
base::Result<std::string> save_subscription(const SubscriptionDeps& deps, const SubscriptionSaveRequest& request);

// One `SubscriptionSummary` per stored subscription, in store order.
base::Result<OrderedJson> list_subscriptions(const platform::Paths& paths, std::string_view refresh_address);

// T followed by the position with at least three digits.
std::string new_entry_id(std::string_view save_clock, std::size_t position);

}  // namespace lines
