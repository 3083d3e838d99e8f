#include "app/commands_engine_run.h"

#include "app/command_registry.h"
#include "engine/page_config.h"

namespace app {

namespace {

class UncheckedStarts final : public StartChecks {
 public:
  base::Result<bool> allow_mode_change() override { return true; }
  base::Result<std::string> effective_rule_source() override { return std::string(); }
};

}  // namespace

StartChecks& unchecked_starts() {
  static UncheckedStarts unchecked;
  return unchecked;
}

base::Task<base::Status> core_start(EngineRunDeps& deps, std::string config) {
  if (auto allowed = engine::check_page_config(config, deps.page_config_port); !allowed)
    co_return std::unexpected(allowed.error());
  auto permit = co_await deps.gate.gate.async_acquire();
  auto allowed = deps.checks.allow_mode_change();
  if (!allowed) co_return std::unexpected(allowed.error());
  if (!*allowed) co_return base::fail(std::string(kStartFromLinesPage));
  auto source = deps.checks.effective_rule_source();
  if (!source) co_return std::unexpected(source.error());
  if (*source == "airport") co_return base::fail(std::string(kStartFromLinesPage));
  engine::LocalStartRequest request{std::move(config), nullptr, false, false};
  co_return co_await engine::start_local_kernel_async(deps.runtime, deps.start, std::move(request));
}

void register_engine_run_commands(Dispatcher& dispatcher, std::shared_ptr<EngineRunDeps> deps) {
  CommandRegistry<Registrar::kEngineRun> commands(dispatcher);
  // The engine argument is read (and checked) by the bridge; there is one kernel.
  commands.async<"core_start">([deps](auto call) -> base::Task<CommandResult> {
    auto started = co_await core_start(*deps, call.text("config"));
    if (!started) co_return std::unexpected(started.error());
    co_return nlohmann::json(nullptr);
  });
  commands.async<"core_stop">([deps](auto) -> base::Task<CommandResult> {
    auto stopped = co_await engine::shutdown_engine(deps->runtime, deps->gate, deps->stop);
    if (!stopped) co_return std::unexpected(stopped.error());
    co_return nlohmann::json(nullptr);
  });
}

}  // namespace app
