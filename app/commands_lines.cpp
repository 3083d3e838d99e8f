#include "app/commands_lines.h"

#include "app/command_registry.h"
#include "engine/protocols.h"
#include "lines/account_lines.h"
#include "lines/records.h"

namespace app {

namespace {

// The blocking job of a command ended without an answer (it threw, or the runtime stopped).
constexpr const char* kListingNotCompletedText = "line listing did not complete";

base::Task<CommandResult> nodes_list(const LinesCommandDeps* deps) {
  auto outcome = co_await deps->runtime.blocking([deps] {
    return lines::list_account_lines(deps->paths, deps->refresh_address, deps->current_line);
  });
  if (!outcome) co_return base::fail(kListingNotCompletedText);
  if (!*outcome) co_return std::unexpected(std::move(*outcome).error());
  co_return nlohmann::json::parse(base::json::dump(lines::write_line_summaries(**outcome)));
}

}  // namespace

void register_lines_commands(Dispatcher& dispatcher, const LinesCommandDeps& deps) {
  CommandRegistry<Registrar::kLines> commands(dispatcher);

  commands.sync<"protocol_engines">([](const auto&) -> CommandResult {
    auto engines = engine::protocol_engines();
    if (!engines) return std::unexpected(std::move(engines).error());
    return nlohmann::json::parse(base::json::dump(*engines));
  });

  // The closure holds only a pointer: with g++ 12 the dispatcher's coroutine destroys its copy of
  // a body once too often, which an owning capture does not survive.
  commands.async<"nodes_list">([d = &deps](auto) { return nodes_list(d); });
}

}  // namespace app
