// The checks on includes beyond their direction: no include relative to the including file, and
// no circle of modules inside one folder.
#include <fstream>
#include <regex>

#include "tools/layering/circles.h"
#include "tools/layering/layering.h"

namespace layering {
namespace {

struct Include {
  std::size_t line = 0;
  std::string path;
};

std::vector<Include> quoted_includes(const std::filesystem::path& file) {
  static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<Include> includes;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    std::smatch match;
    if (std::regex_search(line, match, include)) includes.push_back({number, match[1].str()});
  }
  return includes;
}

// "lines/rule_source.cpp" and "lines/rule_source.h" are the module "lines/rule_source". A private
// header "x_impl.h" belongs to the module "x": it only shares x's insides between the files that
// implement x.
std::string module_of(const std::string& file) {
  auto slash = file.rfind('/');
  auto dot = file.rfind('.');
  std::string stem =
      dot == std::string::npos || (slash != std::string::npos && dot < slash) ? file : file.substr(0, dot);
  constexpr std::string_view kPrivate = "_impl";
  if (stem.size() > kPrivate.size() && stem.ends_with(kPrivate)) stem.resize(stem.size() - kPrivate.size());
  return stem;
}

}  // namespace

std::vector<Violation> check_relative_includes(const std::filesystem::path& root) {
  std::vector<Violation> violations;
  for (const auto& file : source_files(root)) {
    for (const auto& include : quoted_includes(root / file)) {
      if (include.path.starts_with("./") || include.path.find("../") != std::string::npos)
        violations.push_back({file, include.line, "includes " + include.path +
                                                      " relative to itself; name the path from the root"});
    }
  }
  return violations;
}

std::vector<Violation> check_folder_cycles(const std::filesystem::path& root, const LayerOrder& order) {
  ModuleGraph graph;
  for (const auto& file : source_files(root)) {
    auto from = place(order, file);
    if (!from) continue;
    const std::string module = module_of(file);
    graph[module];
    const std::string dir = std::filesystem::path(file).parent_path().generic_string();
    for (const auto& include : quoted_includes(root / file)) {
      // Headers are named from the root; a bare name is a neighbour in the file's own directory.
      std::string target = include.path;
      if (!std::filesystem::exists(root / target) && !dir.empty()) target = dir + "/" + target;
      if (!std::filesystem::exists(root / target)) continue;
      auto to = place(order, target);
      if (!to || to->folder != from->folder || module_of(target) == module) continue;
      graph[module].insert(module_of(target));
    }
  }
  std::vector<Violation> violations;
  for (const auto& set : circles(graph)) {
    auto folder = place(order, set.front());
    violations.push_back({set.front(), 0,
                          "modules of " + (folder ? folder->folder : set.front()) +
                              " include each other in a circle: " + walk_around(graph, set)});
  }
  return violations;
}

}  // namespace layering
