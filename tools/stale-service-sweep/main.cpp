// stale-service-sweep: removes the legacy per-tenant TUN service and its filters.
// Command line: exactly `--cleanup`. Exit 0 on success, 1 on failure (one line on standard
// error), 2 for any other command line.
#include <cstdio>
#include <string_view>
#include <vector>

#include "tools/stale-service-sweep/entry.h"
#include "tools/stale-service-sweep/tenant.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto outcome = sweep::run(args, sweep::embedded_manifest(), sweep::process_env(), sweep::system_clock());
  if (outcome.error_line) {
    std::fwrite(outcome.error_line->data(), 1, outcome.error_line->size(), stderr);
    std::fputc('\n', stderr);
  }
  return outcome.exit_code;
}
