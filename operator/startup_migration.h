#pragma once
// At start-up, files that older versions kept in the clear are moved into the private cache, and
// temporary files a crash left behind are removed:
//  - every numbered file of `subscriptions` and `nodes` is read through the private cache (which
//    encrypts a plain one), then `<digits>.pending` files there are deleted;
//  - a plain kernel configuration of `cores/pelk`, `cores/mihomo` (config.yaml) and
//    `cores/sing-box` (config.json) is read through the private cache, and the kernel's leftover
//    validation files are deleted.
//
// One damaged stored file (tampered, foreign, or its key gone) must not keep the client from
// starting: it is left where it is, untouched, and reported; the rest goes on. Any other failure
// (a folder that cannot be listed, a file that cannot be read or deleted) fails start-up.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace op {

struct StartupMigrationReport {
  // One line per file left as it was: "<path>: <error>".
  std::vector<std::string> damaged;
};

base::Result<StartupMigrationReport> migrate_private_cache_at_startup(const std::filesystem::path& data_dir);

}  // namespace op
