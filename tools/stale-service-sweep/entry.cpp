/*
 * Turns the manifest, the arguments and the environment into an exit code and, for a failed
 * cleanup, its error line.
 */
#include "tools/stale-service-sweep/entry.h"

#include "tools/stale-service-sweep/constants.h"
#include "tools/stale-service-sweep/tenant.h"

namespace sweep {

Outcome run(std::span<const std::string_view> args, std::string_view manifest, const EnvLookup& env, Clock& clock) {
  // The manifest comes first, so a damaged build fails the same way whatever its command line.
  auto tenant = manifest_tenant(manifest);
  if (!tenant) return Outcome{kExitFailure, std::nullopt};
  if (args.size() != 1 || args[0] != kCleanupArgument) return Outcome{kExitUsage, std::nullopt};

  const std::string name = legacy_service_name(*tenant);
  // The lambda gives a missing state root and a failed cleanup the same way out, so both end in
  // exit code 1 with their text.
  Status done = [&]() -> Status {
    auto root = platform_state_root(env);
    if (!root) return std::unexpected(root.error());
    auto services = make_table_service_control(*root);
    FileFilterEngine filters(*root);
    return cleanup(*services, filters, clock, name);
  }();
  if (!done) return Outcome{kExitFailure, done.error().text};
  return Outcome{kExitSuccess, std::nullopt};
}

}  // namespace sweep
