#pragma once
// The subscription commands: `subscription_save` keeps the account's lines only after every line
// passed the kernel's own configuration test, gives lines that are still there their old entry
// ids, and counts `routeRevision` only when the lines or the rules changed; nothing of a failed
// save reaches the disk. `subscriptions_list` answers one summary per stored subscription.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "engine/kernel_config.h"
#include "engine/kernel_files.h"
#include "lines/node.h"
#include "lines/records.h"
#include "lines/rules_env.h"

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
  // The GEOIP lists the rules need, the rule source in force and the policy the operator's rules
  // are built under.
  const RulesEnv& rules;
  // The kernel's configuration test of every line (the kernel checked once per save).
  engine::ConfigTester& config_test;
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
