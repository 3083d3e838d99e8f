#pragma once
// The start-up moves of files that older versions kept in the clear into the private cache, as
// the app's setup calls them for the numbered folders (`subscriptions`, `nodes`) and for each
// kernel's plain configuration. The app decides what a failure means; these only make sure one
// unreadable file does not keep the others in the clear.
#include <filesystem>

#include "base/result.h"

namespace op {

// Reads every numbered file of `dir` through the private cache, which encrypts a plain one and
// deletes it. Unlike load_private_cache_dir it goes on past a file it cannot read (damaged,
// foreign, its key gone), leaving that file as it is; the failures come back together as one
// error "<path>: <error>; <path>: <error>". A folder that cannot be listed fails at once.
base::Status migrate_private_cache_folder(const std::filesystem::path& dir);

// Reads `file` through the private cache (encrypting a plain one); the content is not kept.
base::Status migrate_private_cache_file(const std::filesystem::path& file);

}  // namespace op
