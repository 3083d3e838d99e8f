#include "updates/semver.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace updates {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

base::Result<std::uint64_t> core_number(std::string_view part, std::string_view text) {
  if (!all_digits(part)) return base::fail(fmt::format("invalid version \"{}\": expected a number", text));
  if (part.size() > 1 && part[0] == '0')
    return base::fail(fmt::format("invalid version \"{}\": leading zero in a number", text));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size())
    return base::fail(fmt::format("invalid version \"{}\": number too large", text));
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string_view strip_leading_zeros(std::string_view s) {
  const std::size_t first = s.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

// Numbers of any length, by value.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  a = strip_leading_zeros(a);
  b = strip_leading_zeros(b);
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre_release(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A version without a pre-release ranks above the same version with one.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (an && bn) order = compare_numeric(a[i], b[i]);
    else if (an != bn) order = an ? std::strong_ordering::less : std::strong_ordering::greater;
    else order = a[i].compare(b[i]) <=> 0;
    if (order != std::strong_ordering::equal) return order;
  }
  return a.size() <=> b.size();
}

std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (an && bn) {
      order = compare_numeric(a[i], b[i]);
      // Equal values written with different leading zeros still differ: the longer text ranks higher.
      if (order == std::strong_ordering::equal) order = a[i].size() <=> b[i].size();
    } else if (an != bn) {
      order = an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = a[i].compare(b[i]) <=> 0;
    }
    if (order != std::strong_ordering::equal) return order;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::string SemVer::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

base::Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return base::fail(std::string("invalid version \"\": empty text"));
  std::string_view rest = text;
  SemVer v;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split_dots(rest.substr(plus + 1))) {
      if (!identifier_chars(id))
        return base::fail(fmt::format("invalid version \"{}\": bad build metadata", text));
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split_dots(rest.substr(dash + 1))) {
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
        return base::fail(fmt::format("invalid version \"{}\": bad pre-release identifier", text));
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3)
    return base::fail(fmt::format("invalid version \"{}\": expected major.minor.patch", text));
  TRY_ASSIGN(v.major, core_number(core[0], text));
  TRY_ASSIGN(v.minor, core_number(core[1], text));
  TRY_ASSIGN(v.patch, core_number(core[2], text));
  return v;
}

base::Result<SemVer> parse_semver_lenient(std::string_view text) {
  const std::size_t first = text.find_first_not_of('v');
  return parse_semver(first == std::string_view::npos ? std::string_view{} : text.substr(first));
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x <=> y;
  }
  if (auto order = compare_pre_release(a.pre_release, b.pre_release); order != std::strong_ordering::equal)
    return order;
  return compare_build(a.build, b.build);
}

}  // namespace updates
