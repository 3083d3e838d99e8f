#pragma once
// The plain (unencrypted) files of the rule sources, `rule-source.json` and the GEOIP cache:
// written whole to a temporary sibling of a name no other writer uses, flushed, and renamed over
// the target, so a reader sees the old file or the new one and two writers never share (or
// truncate) one temporary file.
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace lines {

// Refuses a blank text or one over 1 MiB (the kernel configuration's texts); a failure to write
// the temporary file answers the system's text, a failed rename `rename_failed_text`. The
// temporary file never outlives a failure. A link at `path` is replaced, not followed.
base::Status write_plain_file(const std::filesystem::path& path, std::string_view text,
                              std::string_view rename_failed_text);

}  // namespace lines
