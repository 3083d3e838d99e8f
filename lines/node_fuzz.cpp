// The stored line records: a line read from JSON is written back as the same line, and a line
// whose kernel configuration is built carries no control character in what goes into it.
#include "base/json.h"
#include "base/testing/fuzz.h"
#include "base/text.h"
#include "lines/node.h"
#include "lines/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = base::json;
  auto doc = json::parse(base::fuzz::text_of(data, size));
  if (!doc) return 0;
  auto entries = lines::read_entries(*doc);
  if (!entries) FUZZ_CHECK(!entries.error().text.empty());
  for (const auto& entry : entries.value_or(std::vector<lines::Entry>{})) {
    auto back = lines::read_entry(*json::parse(json::dump(lines::write_entry(entry))));
    FUZZ_CHECK(back.has_value() && back->id == entry.id && lines::same_node(back->node, entry.node));
  }
  auto nodes = lines::read_nodes(*doc);
  if (!nodes) {
    FUZZ_CHECK(!nodes.error().text.empty());
    auto node = lines::read_node(*doc);
    if (!node) return 0;
    nodes = std::vector<lines::Node>{*node};
  }
  for (const auto& node : *nodes) {
    auto written = json::parse(json::dump(lines::write_node(node)));
    FUZZ_CHECK(written.has_value());
    auto back = lines::read_node(*written);
    FUZZ_CHECK(back.has_value() && lines::same_node(*back, node));
    auto config = lines::build_line_config(node);
    if (!config) {
      FUZZ_CHECK(!config.error().text.empty());
      continue;
    }
    FUZZ_CHECK(!base::text::has_control(node.name) && !base::text::has_control(node.server));
    FUZZ_CHECK(node.port != 0);
    auto parsed = json::parse(config->text);
    FUZZ_CHECK(parsed.has_value() && parsed->is_object());
  }
  return 0;
}
