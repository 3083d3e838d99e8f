#include "app/commands_latency.h"

#include "app/command_registry.h"
#include "lines/latency_constants.h"
#include "lines/records.h"

namespace app {

namespace {

CommandResult result_answer(const base::Result<lines::LatencyResult>& result) {
  if (!result) return std::unexpected(result.error());
  return nlohmann::json::parse(lines::encode_latency_result(*result));
}

base::Task<CommandResult> node_latency(const LatencyCommandDeps* deps, std::string id) {
  auto task = deps->latency.latency_once(std::move(id));
  auto result = co_await std::move(task);
  co_return result_answer(result);
}

base::Task<CommandResult> batch_begin(const LatencyCommandDeps* deps, bool force) {
  auto task = deps->latency.begin_batch(force);
  auto started = co_await std::move(task);
  if (!started) co_return std::unexpected(started.error());
  co_return nlohmann::json{{"id", started->id}, {"ttl_ms", started->ttl_ms}};
}

base::Task<CommandResult> batch_node(const LatencyCommandDeps* deps, std::uint64_t batch_id, std::string id) {
  auto task = deps->latency.test_line_in_batch(batch_id, std::move(id));
  auto result = co_await std::move(task);
  co_return result_answer(result);
}

base::Task<CommandResult> auto_latency(const LatencyCommandDeps* deps) {
  auto task = deps->latency.auto_latency();
  auto best = co_await std::move(task);
  if (!best) co_return std::unexpected(best.error());
  co_return nlohmann::json(*best);
}

base::Task<CommandResult> save(const LatencyCommandDeps* deps, lines::SubscriptionSaveRequest request) {
  std::function<CommandResult()> job = [deps, request = std::move(request)]() -> CommandResult {
    auto id = lines::save_subscription(deps->subscriptions, request);
    if (!id) return std::unexpected(id.error());
    return nlohmann::json(*id);
  };
  co_return co_await base::run_blocking(deps->runtime, std::move(job), std::string(lines::kSaveTaskText));
}

base::Task<CommandResult> list(const LatencyCommandDeps* deps) {
  std::function<CommandResult()> job = [deps]() -> CommandResult {
    auto listed = lines::list_subscriptions(deps->subscriptions.paths, deps->subscriptions.refresh_address);
    if (!listed) return std::unexpected(listed.error());
    return nlohmann::json::parse(listed->dump());
  };
  co_return co_await base::run_blocking(deps->runtime, std::move(job), std::string(lines::kListTaskText));
}

}  // namespace

void register_latency_commands(Dispatcher& dispatcher, const LatencyCommandDeps& deps) {
  CommandRegistry<Registrar::kLatency> commands(dispatcher);
  // The closures hold only a pointer: with g++ 12 the dispatcher's coroutine destroys its copy of
  // a body once too often, which an owning capture does not survive.
  const LatencyCommandDeps* d = &deps;
  commands.async<"node_latency">([d](auto call) { return node_latency(d, call.text("id")); });
  commands.async<"latency_batch_begin">([d](auto call) {
    return batch_begin(d, call.optional_flag("force").value_or(false));
  });
  commands.async<"latency_batch_node">([d](auto call) {
    return batch_node(d, call.u64("batchId"), call.text("id"));
  });
  commands.sync<"latency_cancel">([d](const auto&) -> CommandResult {
    d->latency.cancel();
    return nlohmann::json(nullptr);
  });
  commands.async<"node_auto_latency">([d](auto) { return auto_latency(d); });
  commands.async<"subscriptions_list">([d](auto) { return list(d); });
  commands.async<"subscription_save">([d](auto call) {
    lines::SubscriptionSaveRequest request;
    request.id = call.optional_text("id");
    request.name = call.text("name");
    request.url = call.optional_text("url");
    request.nodes = record<std::vector<lines::Node>>(call, "nodes");
    if (const auto* rules = optional_record<lines::AirportRules>(call, "airportRules")) request.airport_rules = *rules;
    request.usage = call.optional_text("usage");
    return save(d, std::move(request));
  });
}

}  // namespace app
