#include "tools/layering/layering.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace layering {
namespace {

constexpr std::string_view kDash = " \xE2\x80\x94 ";  // " — "

// Folders that hold no source of ours: build output, installed packages, local runs.
const std::set<std::string> kSkippedDirs = {"build", "node_modules", "dist", "run"};

bool is_source(const std::filesystem::path& path) {
  static const std::set<std::string> extensions = {".h", ".hpp", ".c", ".cc", ".cpp"};
  return extensions.contains(path.extension().string());
}

}  // namespace

std::optional<Placed> place(const LayerOrder& order, const std::string& path) {
  std::optional<Placed> best;
  for (std::size_t i = 0; i < order.layers.size(); ++i) {
    for (const auto& folder : order.layers[i].folders) {
      bool inside = path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                    path[folder.size()] == '/';
      if (inside && (!best || folder.size() > best->folder.size())) best = Placed{folder, i};
    }
  }
  return best;
}

std::string describe(const Placed& placed) {
  return placed.folder + " (layer " + std::to_string(placed.layer + 1) + ")";
}

LayerOrder parse_layer_order(const std::string& markdown, std::string_view section) {
  LayerOrder order;
  std::istringstream in(markdown);
  std::string line;
  bool inside = false;
  static const std::regex item(R"(^(\d+)\. (.*)$)");
  static const std::regex name("`([^`]+)`");
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) {
      if (inside) break;
      inside = line == section;
      continue;
    }
    std::smatch match;
    if (!inside || !std::regex_match(line, match, item)) continue;
    if (std::stoul(match[1].str()) != order.layers.size() + 1) {
      order.error = "layer items are not numbered 1, 2, 3, …: " + line;
      return order;
    }
    std::string body = match[2].str();
    auto dash = body.find(kDash);
    std::string names = dash == std::string::npos ? body : body.substr(0, dash);
    Layer layer;
    for (std::sregex_iterator it(names.begin(), names.end(), name), end; it != end; ++it) {
      std::string folder = (*it)[1].str();
      while (folder.ends_with('/')) folder.pop_back();
      layer.folders.push_back(folder);
    }
    if (layer.folders.empty()) {
      order.error = "layer item names no folder: " + line;
      return order;
    }
    order.layers.push_back(std::move(layer));
  }
  if (order.layers.empty()) order.error = "no numbered list under \"" + std::string(section) + "\"";
  return order;
}

LayerOrder read_layer_order(const std::filesystem::path& document, std::string_view section) {
  std::ifstream in(document, std::ios::binary);
  if (!in) return LayerOrder{{}, "cannot read " + document.string()};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_layer_order(text.str(), section);
}

std::vector<std::string> tree_files(const std::filesystem::path& root,
                                    const std::function<bool(const std::filesystem::path&)>& wanted) {
  std::vector<std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    std::string leaf = it->path().filename().string();
    if (it->is_directory()) {
      // A build directory of any name holds generated sources, not ours.
      bool build_dir = std::filesystem::exists(it->path() / "CMakeCache.txt");
      if (leaf.starts_with('.') || kSkippedDirs.contains(leaf) || build_dir) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && wanted(it->path()))
      files.push_back(it->path().lexically_relative(root).generic_string());
  }
  std::ranges::sort(files);
  return files;
}

std::vector<std::string> source_files(const std::filesystem::path& root) { return tree_files(root, is_source); }

std::vector<Violation> check_tree(const std::filesystem::path& root, const LayerOrder& order) {
  const std::vector<std::string> files = source_files(root);
  static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<Violation> violations;
  for (const auto& file : files) {
    auto from = place(order, file);
    if (!from) {
      violations.push_back({file, 0, "lies in no folder of the layer order"});
      continue;
    }
    std::ifstream in(root / file, std::ios::binary);
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
      std::smatch match;
      if (!std::regex_search(line, match, include)) continue;
      auto to = place(order, match[1].str());
      // Includes relative to the file's own folder and generated headers name no listed folder.
      if (!to || to->folder == from->folder) continue;
      if (to->layer < from->layer) continue;
      std::string why = to->layer == from->layer ? "a folder of the same layer" : "a higher layer";
      violations.push_back({file, number,
                            describe(*from) + " includes " + match[1].str() + " of " + describe(*to) +
                                ", " + why});
    }
  }
  return violations;
}

}  // namespace layering
