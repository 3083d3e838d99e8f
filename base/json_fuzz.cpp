// The strict JSON reader: what it accepts is written back and read again as the same value, and
// what it refuses carries a reason.
#include "base/json.h"
#include "base/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = base::json;
  auto parsed = json::parse(base::fuzz::text_of(data, size));
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().text.empty());
    return 0;
  }
  const std::string compact = json::dump(*parsed);
  auto again = json::parse(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::same_value(*parsed, *again));
  FUZZ_CHECK(json::dump(*again) == compact);
  auto pretty = json::parse(json::dump_pretty(*parsed));
  FUZZ_CHECK(pretty.has_value() && json::same_value(*parsed, *pretty));
  return 0;
}
