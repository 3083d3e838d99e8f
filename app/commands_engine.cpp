#include "app/commands_engine.h"

#include <functional>
#include <memory>
#include <string>

#include "app/command_registry.h"
#include "engine/engine_state.h"
#include "engine/kernel_commands.h"
#include "engine/kernel_files.h"

namespace app {
namespace {

using BlockingBody = std::function<CommandResult()>;

}  // namespace

void register_engine_commands(Dispatcher& dispatcher, EngineCommandDeps deps) {
  CommandRegistry<Registrar::kEngine> commands(dispatcher);
  auto shared = std::make_shared<EngineCommandDeps>(std::move(deps));
  auto env = [shared] {
    return engine::KernelCommandEnv{shared->engine, shared->paths, shared->session, shared->test_options, {},
                                    shared->page_config_port};
  };

  commands.sync<"core_versions">([](const auto&) -> CommandResult { return engine::core_versions(); });

  commands.async<"core_runtime">([shared](auto) -> base::Task<CommandResult> {
    BlockingBody body = [shared]() -> CommandResult { return engine::core_runtime(shared->engine, shared->service); };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(kEngineBlockingJobFailedText));
  });

  commands.async<"core_check">([shared, env](auto call) -> base::Task<CommandResult> {
    // The engine argument is read (and checked) by the bridge; there is one kernel.
    BlockingBody body = [env, config = call.text("config")]() -> CommandResult {
      auto e = env();
      return engine::core_check(e, config);
    };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(kEngineBlockingJobFailedText));
  });

  commands.async<"core_config_save">([shared, env](auto call) -> base::Task<CommandResult> {
    BlockingBody body = [env, config = call.text("config")]() -> CommandResult {
      auto e = env();
      return engine::core_config_save(e, config);
    };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(kEngineBlockingJobFailedText));
  });

  commands.async<"core_config_load">([shared, env](auto) -> base::Task<CommandResult> {
    BlockingBody body = [env]() -> CommandResult {
      auto e = env();
      return engine::core_config_load(e);
    };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(kEngineBlockingJobFailedText));
  });
}

}  // namespace app
