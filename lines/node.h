#pragma once
// One line (`Node`) as the operator delivers it, the checks every line must pass, and its
// conversion into the standalone kernel configuration that everything the kernel runs for a line
// starts from. All functions here are pure and callable from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace lines {

using base::json::Json;
using base::json::OrderedJson;

struct Node {
  std::string name;
  std::string protocol;
  std::string server;  // empty for the overlay protocols
  std::uint16_t port = 0;
  Json parameters = Json::object();  // copied into the kernel's proxy entry under their own keys
};

// Field-wise equality with the parameters compared as JSON values (2 differs from 2.0).
bool same_node(const Node& a, const Node& b);

// One line as the front end lists it; the engine is always "pelk".
struct LineSummary {
  std::string id;
  std::string name;
  std::string protocol;
};

// Reads a `Node` (object, or array in field order): name, protocol, server and port required,
// parameters an optional object, unknown keys skipped, port 0..65535 as a JSON integer.
base::Result<Node> read_node(const Json& value);

// {name, protocol, server, port, parameters} in that order.
OrderedJson write_node(const Node& node);
// {id, name, protocol, engine} in that order.
OrderedJson write_line_summary(const LineSummary& line);

// The overlay protocols join a virtual network: no server, and the entry carries no server/port.
bool is_overlay_protocol(std::string_view protocol);

// The protocol must be in the catalogue (exact match); vexpath lines get their own checks and
// snell lines a supported `version`.
base::Status check_protocol_supported(const Node& node);

// The checks of a vexpath line: name, host, port, and parameters holding exactly a UUID
// `kvr_node_id`.
base::Status check_kvr_line(const Node& node);

// The canonical 36-character text form of a UUID, hex digits in either case.
bool is_uuid_text(std::string_view text);

// Notice pseudo-lines carry traffic left or the expiry date instead of naming a server: after any
// leading characters that are neither letters nor digits, the name begins with a date or with one
// of the notice phrases. The front end drops the same lines by the same rule.
bool is_info_entry(std::string_view name);

// A line's standalone kernel configuration and the name its proxy carries in it.
struct LineConfig {
  std::string text;
  std::string proxy_name;
};

// The standalone configuration of one line: pretty-printed for ordinary lines, compact for
// vexpath lines (whose proxy is a placeholder filled with the native object later). Keys are in
// ascending byte order, so the text is the same on every call.
base::Result<LineConfig> build_line_config(const Node& node);

// The kernel's proxy entry of an ordinary (not vexpath) line, with the checks and the errors of
// `build_line_config`.
base::Result<Json> build_line_proxy(const Node& node);

// One compact configuration holding all these proxies (from `build_line_proxy`) in the line
// group, so that the kernel tests a whole set of lines at once. Repeated names are numbered.
std::string build_line_set_config(std::vector<Json> proxies);

}  // namespace lines
