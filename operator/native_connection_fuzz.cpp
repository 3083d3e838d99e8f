// The operator's native subscription answer: an accepted answer fills the snapshot with lines
// whose hosts are whole addresses or DNS names and whose names hold no control character; a
// refused answer leaves the snapshot empty and says why.
#include <algorithm>

#include "base/json.h"
#include "base/testing/fuzz.h"
#include "base/text.h"
#include "operator/native_connection.h"
#include "platform/addresses.h"

namespace {

bool dns_name_bytes(std::string_view host) {
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return base::text::is_ascii_alphanumeric(c) || c == '-' || c == '.'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = base::fuzz::text_of(data, size);
  auto answer = base::json::parse(text);
  if (!answer) return 0;
  std::optional<op::NativeSnapshot> state;
  auto result = op::parse_native_subscription(state, "session-token", *answer, std::chrono::steady_clock::time_point{});
  if (!result) {
    FUZZ_CHECK(!result.error().text.empty());
    FUZZ_CHECK(!state.has_value());
    return 0;
  }
  if (result->status != "available") {
    FUZZ_CHECK(result->lines.empty() && !state.has_value());
    return 0;
  }
  FUZZ_CHECK(state.has_value() && state->lines.size() == result->lines.size());
  for (const auto& line : result->lines) {
    FUZZ_CHECK(line.protocol == "vexpath" && line.port != 0);
    FUZZ_CHECK(!base::text::has_control(line.name) && !base::text::trim(line.name).empty());
    FUZZ_CHECK(platform::parse_ipv4(line.server) || platform::parse_ipv6(line.server) || dns_name_bytes(line.server));
    FUZZ_CHECK(op::is_uuid_text(line.parameters.at("kvr_node_id").get<std::string>()));
    auto back = base::json::parse(base::json::dump(line.to_json()));
    FUZZ_CHECK(back.has_value() && base::json::same_value(*back, line.to_json()));
  }
  // The cached form of the answer reads back as the same answer.
  const std::string cache = op::native_connection_cache_text("app", "https://api.example", "session-token", *answer);
  auto cached = op::parse_native_connection_cache(cache);
  FUZZ_CHECK(cached.has_value() && base::json::same_value(cached->response, *answer));
  return 0;
}
