#pragma once
// The layer order of the source tree and the check that every include points down it.
//
// The order is the numbered list under "## Layers" in docs/architecture.md: item 1 is the lowest
// layer, and the folders of one item are the backticked names before its " — ". A source file
// belongs to the longest listed folder its path starts with; it may include its own folder and
// the folders of lower layers. Folders of one layer are independent of each other.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace layering {

struct Layer {
  std::vector<std::string> folders;
};

// The layers read from a Markdown document; `error` names what is wrong when the section is
// missing or an item has no folder.
struct LayerOrder {
  std::vector<Layer> layers;
  std::string error;
};

LayerOrder parse_layer_order(const std::string& markdown);
LayerOrder read_layer_order(const std::filesystem::path& document);

// One include that breaks the order, or a source file outside every listed folder.
struct Violation {
  std::string file;      // relative to the root, '/'-separated
  std::size_t line = 0;  // 0 for a file outside every folder
  std::string text;
};

// Reads every C and C++ source file under `root` (build output, dependency folders and hidden
// folders left out) and answers each include that does not point down the order.
std::vector<Violation> check_tree(const std::filesystem::path& root, const LayerOrder& order);

}  // namespace layering
