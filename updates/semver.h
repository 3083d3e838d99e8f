#pragma once
// Semantic versions as releases announce them, and the one order by which a release counts as
// newer. Versions are compared as parsed values, never as text: "3.0.10" is above "3.0.9".
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace updates {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty when none
  std::vector<std::string> build;        // build metadata identifiers, empty when none

  // Canonical text: no leading "v", the identifiers as written.
  std::string text() const;
  // Equal in every part, pre-release and build metadata included.
  bool operator==(const SemVer&) const = default;
};

// Strict Semantic Versioning 2.0.0 text: three numbers without leading zeros, an optional
// pre-release and optional build metadata. The error names what is wrong.
base::Result<SemVer> parse_semver(std::string_view text);

// Strips every leading "v" before parsing, as release documents and signed versions are read.
base::Result<SemVer> parse_semver_lenient(std::string_view text);

// Total order: major, minor, patch as numbers; a version without pre-release above the same with
// one, pre-release identifiers one by one (numeric below alphanumeric, numeric by value); then
// build metadata, where none ranks lowest and identifiers compare one by one (all-digit ones
// before others and by value, then by length; others bytewise), a shorter list lower.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

inline bool is_newer(const SemVer& candidate, const SemVer& running) {
  return compare(candidate, running) == std::strong_ordering::greater;
}

}  // namespace updates
