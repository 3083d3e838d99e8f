// The checks on includes beyond their direction: no include relative to the including file, and
// no circle of modules inside one folder.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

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

using Graph = std::map<std::string, std::set<std::string>>;

// The strongly connected sets of `graph` with more than one module (Tarjan's algorithm).
std::vector<std::vector<std::string>> circles(const Graph& graph) {
  std::map<std::string, std::size_t> index, low;
  std::set<std::string> on_stack;
  std::vector<std::string> stack;
  std::vector<std::vector<std::string>> found;
  std::size_t next = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    on_stack.insert(v);
    if (auto edges = graph.find(v); edges != graph.end()) {
      for (const auto& w : edges->second) {
        if (!index.contains(w)) {
          visit(w);
          low[v] = std::min(low[v], low[w]);
        } else if (on_stack.contains(w)) {
          low[v] = std::min(low[v], index[w]);
        }
      }
    }
    if (low[v] != index[v]) return;
    std::vector<std::string> set;
    std::string w;
    do {
      w = stack.back();
      stack.pop_back();
      on_stack.erase(w);
      set.push_back(w);
    } while (w != v);
    if (set.size() > 1) {
      std::ranges::sort(set);
      found.push_back(std::move(set));
    }
  };
  for (const auto& [v, edges] : graph)
    if (!index.contains(v)) visit(v);
  std::ranges::sort(found);
  return found;
}

// One path around the circle from its first module back to it, for the report.
std::string walk_around(const Graph& graph, const std::vector<std::string>& set) {
  const std::set<std::string> members(set.begin(), set.end());
  std::map<std::string, std::string> parent;
  std::vector<std::string> queue = {set.front()};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    for (const auto& w : graph.at(queue[i])) {
      if (!members.contains(w)) continue;
      if (w == set.front()) {
        std::vector<std::string> path = {w};
        for (std::string v = queue[i]; v != set.front(); v = parent[v]) path.push_back(v);
        path.push_back(set.front());
        std::ranges::reverse(path);
        std::string text;
        for (const auto& v : path) text += (text.empty() ? "" : " -> ") + v;
        return text;
      }
      if (!parent.contains(w)) {
        parent[w] = queue[i];
        queue.push_back(w);
      }
    }
  }
  return set.front();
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
  Graph graph;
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
