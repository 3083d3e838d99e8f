#pragma once
// The protocol catalogue: the proxy protocols the built-in kernel handles, embedded as one JSON
// document of templates (id, display name, note, parameter defaults). The backend reads only the
// ids; the rest travels with the catalogue as reference data.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace engine {

inline constexpr std::string_view kProtocolEngineName = "pelk";
// The one protocol whose lines are accepted only for some protocol versions.
inline constexpr std::string_view kConditionalProtocol = "snell";

// The embedded catalogue document as shipped.
std::string_view protocol_catalogue_text();

// Reads the ids of a catalogue document in order; a template without `id` is the reader's error.
base::Result<std::vector<std::string>> read_protocol_catalogue_ids(std::string_view catalogue);

// The ids of the embedded catalogue in catalogue order (read once, then kept).
base::Result<std::vector<std::string>> protocol_catalogue_ids();

// The answer of `protocol_engines`: one {id, engine, conditional} object per id, in order.
nlohmann::ordered_json protocol_engines(const std::vector<std::string>& ids);
base::Result<nlohmann::ordered_json> protocol_engines();

}  // namespace engine
