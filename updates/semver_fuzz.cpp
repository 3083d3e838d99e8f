// Versions as release documents and signatures announce them: an accepted version is written back
// as exactly its text and reads as the same version, and the order is a total one (two versions
// from one input, split at its first line break, compare the same either way round).
#include "base/testing/fuzz.h"
#include "updates/semver.h"

namespace {

void check_one(std::string_view text) {
  auto strict = updates::parse_semver(text);
  if (strict) {
    FUZZ_CHECK(strict->text() == text);
    FUZZ_CHECK(updates::compare(*strict, *strict) == std::strong_ordering::equal);
  } else {
    FUZZ_CHECK(!strict.error().text.empty());
  }
  auto lenient = updates::parse_semver_lenient(text);
  if (lenient) {
    FUZZ_CHECK(!lenient->text().starts_with('v'));
    auto again = updates::parse_semver(lenient->text());
    FUZZ_CHECK(again.has_value() && *again == *lenient);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = base::fuzz::text_of(data, size);
  check_one(text);
  const std::size_t split = text.find('\n');
  if (split == std::string_view::npos) return 0;
  const std::string_view a_text = text.substr(0, split);
  const std::string_view b_text = text.substr(split + 1);
  check_one(a_text);
  check_one(b_text);
  auto a = updates::parse_semver_lenient(a_text);
  auto b = updates::parse_semver_lenient(b_text);
  if (!a || !b) return 0;
  const auto ab = updates::compare(*a, *b);
  const auto ba = updates::compare(*b, *a);
  FUZZ_CHECK((ab == std::strong_ordering::less) == (ba == std::strong_ordering::greater));
  FUZZ_CHECK((ab == std::strong_ordering::equal) == (ba == std::strong_ordering::equal));
  FUZZ_CHECK((ab == std::strong_ordering::equal) == (*a == *b));
  FUZZ_CHECK(updates::is_newer(*a, *b) == (ab == std::strong_ordering::greater));
  return 0;
}
