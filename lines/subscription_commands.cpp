#include "lines/subscription_commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/constants.h"
#include "lines/airport_rules.h"
#include "lines/constants.h"
#include "lines/latency_constants.h"
#include "lines/rule_source.h"
#include "lines/subscriptions.h"
#include "storage/private_store.h"

namespace lines {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

bool is_blank(std::string_view text) { return base::text::trim(text).empty(); }

// The kernel as checked once for the whole save: every test runs the very file that was hashed
// (through its open descriptor), so checking it again for each line would only repeat the hash.
class SaveKernel {
 public:
  explicit SaveKernel(const SubscriptionDeps& deps) : deps_(deps) {}
  base::Result<engine::KernelLaunch> get() {
    std::lock_guard lock(mutex_);
    if (!launch_) launch_ = engine::prepare_kernel_launch(deps_.paths);
    return *launch_;
  }

 private:
  const SubscriptionDeps& deps_;
  std::mutex mutex_;
  std::optional<base::Result<engine::KernelLaunch>> launch_;
};

bool over_budget(Steady::time_point budget_start) { return Steady::now() - budget_start > kSaveBudget; }

// One kernel configuration test; the kernel's failure, or nothing.
base::Status test_config(const SubscriptionDeps& deps, const engine::KernelLaunch& launch, const std::string& config) {
  auto tested = deps.config_test.test(launch, config);
  std::error_code ec;
  fs::remove(launch.work_dir / kSaveValidationLeftover, ec);
  return tested;
}

// The kernel test of one line alone; the failure text the save answers, or nothing.
std::optional<std::string> test_line(const SubscriptionDeps& deps, SaveKernel& kernel, const Node& node,
                                     Steady::time_point budget_start) {
  if (over_budget(budget_start)) return std::string(kSaveBudgetText);
  auto built = build_line_config(node);
  if (!built) return built.error().text;
  auto launch = kernel.get();
  if (!launch) return launch.error().text;
  auto tested = test_config(deps, *launch, built->text);
  if (!tested) return describe_validation_error(tested.error().text, node.name);
  return std::nullopt;
}

// Tests the lines one by one, up to `parallel` at once; answers the failure of the first failing
// line in line order. Lines after a known failure are not started.
std::optional<std::string> test_each_line(const SubscriptionDeps& deps, SaveKernel& kernel,
                                          const std::vector<const Node*>& nodes, Steady::time_point budget_start) {
  const std::size_t count = nodes.size();
  std::vector<std::optional<std::string>> failures(count);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  auto worker = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count || i > first_failure.load()) return;
      failures[i] = test_line(deps, kernel, *nodes[i], budget_start);
      if (failures[i]) {
        std::size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  const std::size_t threads = std::clamp<std::size_t>(deps.parallel_tests, 1, count);
  {
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
  }
  const std::size_t first = first_failure.load();
  if (first < count) return failures[first];
  return std::nullopt;
}

// Lines that go to the kernel together, with their proxy entries.
struct LineSet {
  std::vector<const Node*> nodes;
  std::vector<Json> proxies;
  std::size_t bytes = 0;
};

// Tests every line and answers the failure of the first failing line in line order, or nothing.
// A kernel start costs far more than reading one more proxy, so the lines are tested together in
// as few configurations as the size limit allows; only a set the kernel refuses is tested again
// line by line, to name the line it refused. A set refused while each of its lines passes alone
// holds no refused line, as every line would have passed its own test.
std::optional<std::string> test_lines(const SubscriptionDeps& deps, SaveKernel& kernel, const std::vector<Node>& nodes,
                                      Steady::time_point budget_start) {
  // Room for the document around the proxies, and for each line its name in the group and the
  // number a repeated name gets.
  constexpr std::size_t kDocumentBytes = 4096;
  constexpr std::size_t kPerLineBytes = 32;
  std::vector<LineSet> sets(1);
  std::optional<std::string> unbuilt;  // the first line that cannot become a configuration
  for (const Node& node : nodes) {
    if (node.protocol == kVexpathProtocol) {
      if (auto checked = check_kvr_line(node); !checked) {
        unbuilt = checked.error().text;
        break;
      }
      continue;
    }
    auto proxy = build_line_proxy(node);
    if (!proxy) {
      unbuilt = proxy.error().text;
      break;
    }
    const std::size_t bytes = base::json::dump(*proxy).size() + 2 * node.name.size() + kPerLineBytes;
    if (!sets.back().nodes.empty() && kDocumentBytes + sets.back().bytes + bytes > engine::kKernelConfigMaxBytes)
      sets.emplace_back();
    sets.back().nodes.push_back(&node);
    sets.back().proxies.push_back(std::move(*proxy));
    sets.back().bytes += bytes;
  }

  for (auto& set : sets) {
    if (set.nodes.empty()) continue;
    if (over_budget(budget_start)) return std::string(kSaveBudgetText);
    auto launch = kernel.get();
    if (!launch) return launch.error().text;
    if (test_config(deps, *launch, build_line_set_config(std::move(set.proxies)))) continue;
    if (auto failure = test_each_line(deps, kernel, set.nodes, budget_start)) return failure;
  }
  if (unbuilt && over_budget(budget_start)) return std::string(kSaveBudgetText);
  return unbuilt;
}

}  // namespace

std::string new_entry_id(std::string_view save_clock, std::size_t position) {
  return fmt::format("{}{:03}", save_clock, position);
}

base::Result<std::string> save_subscription(const SubscriptionDeps& deps, const SubscriptionSaveRequest& request) {
  if (is_blank(request.name) || request.name.size() > kMaxSubscriptionNameBytes || request.nodes.empty() ||
      request.nodes.size() > kMaxSubscriptionLines) {
    return base::fail(std::string(kSaveArgumentsText));
  }
  std::lock_guard engine(deps.engine_lock);

  std::optional<Subscription> old;
  std::string address;
  if (request.id) {
    auto stored = TRY(read_subscriptions(deps.paths));
    for (auto& s : stored)
      if (s.id == *request.id) old = std::move(s);
    if (!old) return base::fail(std::string(kSubscriptionMissingText));
    address = request.url ? *request.url : old->url;
  } else {
    if (!request.url) return base::fail(std::string(kSubscriptionUrlMissingText));
    address = *request.url;
  }
  if (address != deps.refresh_address) return base::fail(std::string(kAccountOnlyText));
  TRY_STATUS(validate_subscription_url(address));

  const auto since_epoch = deps.clock.system_now().time_since_epoch();
  if (since_epoch.count() < 0) return base::fail(std::string(kClockBefore1970Text));
  const std::string save_clock =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  const std::string id = request.id ? *request.id : save_clock;

  const auto budget_start = Steady::now();
  AirportRules rules = request.airport_rules.value_or(AirportRules{});
  if (parse_airport_rules(rules)) {
    auto updated = update_geoip_data(deps.rules, rules);
    if (!updated) rules.error = updated.error().text;
  }

  SaveKernel kernel(deps);
  if (auto failure = test_lines(deps, kernel, request.nodes, budget_start)) return base::fail(std::move(*failure));

  // The operator's rules are tried once, on the first line the kernel tested.
  auto tested = std::find_if(request.nodes.begin(), request.nodes.end(),
                             [](const Node& n) { return n.protocol != kVexpathProtocol; });
  if (tested != request.nodes.end() && check_airport_rules(rules)) {
    auto accepted = [&]() -> base::Status {
      auto built = TRY(build_line_config(*tested));
      // The advanced settings' defaults: the operator's rules are judged, not the user's overlay.
      auto with_rules = TRY(build_airport_rule_config(built.text, settings::Settings{}, rules, deps.rules.policy));
      auto launch = TRY(kernel.get());
      return test_config(deps, launch, with_rules);
    }();
    if (!accepted) rules.error = std::string(kAirportRulesRefusedText);
  }

  std::vector<Entry> entries;
  entries.reserve(request.nodes.size());
  for (std::size_t p = 0; p < request.nodes.size(); ++p) {
    const Node& node = request.nodes[p];
    const Entry* match = find_matching_entry(old ? &*old : nullptr, node, entries);
    entries.push_back(Entry{match ? match->id : new_entry_id(save_clock, p), node});
  }

  auto source = TRY(effective_rule_source(deps.rules));
  if (source == "airport") {
    auto checked = check_airport_rules(rules);
    if (!checked) return base::fail(keep_subscription_error(checked.error().text));
  }

  std::uint64_t revision = 1;
  if (old) {
    revision = old->route_revision;
    if (!same_node_entries(&*old, entries, rules) && revision < std::numeric_limits<std::uint64_t>::max())
      revision += 1;
  }
  Subscription record;
  record.id = id;
  record.name = request.name;
  record.url = address;
  record.updated_at = unix_time_seconds(deps.clock);
  record.route_revision = revision;
  record.entries = std::move(entries);
  record.airport_rules = std::move(rules);
  record.usage = request.usage;

  auto path = TRY(subscription_file_path(deps.paths, id));
  std::string text;
  try {
    text = write_subscription(record);
  } catch (const std::exception&) {
    return base::fail(std::string(kSubscriptionFormatText));
  }
  if (!storage::write_private_cache(path, text)) return base::fail(std::string(kSubscriptionSaveFailedText));
  return id;
}

base::Result<OrderedJson> list_subscriptions(const platform::Paths& paths, std::string_view refresh_address) {
  auto stored = TRY(read_subscriptions(paths));
  OrderedJson out = OrderedJson::array();
  for (const auto& s : stored) {
    OrderedJson summary = OrderedJson::object();
    summary["account"] = is_account_subscription(s, refresh_address);
    auto checked = check_airport_rules(s.airport_rules);
    if (checked) {
      summary["ruleStatus"] = "available";
      summary["ruleMessage"] = std::string(kRulesAvailableText);
    } else {
      const bool has_any = !s.airport_rules.rules.empty() || s.airport_rules.error.has_value();
      summary["ruleStatus"] = has_any ? "invalid" : "missing";
      summary["ruleMessage"] = checked.error().text;
    }
    summary["ruleCount"] = s.airport_rules.rules.size();
    summary["id"] = s.id;
    summary["name"] = s.name;
    summary["updatedAt"] = s.updated_at;
    summary["routeRevision"] = s.route_revision;
    summary["count"] = s.entries.size();
    summary["usage"] = s.usage ? OrderedJson(*s.usage) : OrderedJson(nullptr);
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace lines
