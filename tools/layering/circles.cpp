#include "tools/layering/circles.h"

#include <algorithm>
#include <cstddef>
#include <functional>

namespace layering {

// Tarjan's algorithm.
std::vector<std::vector<std::string>> circles(const ModuleGraph& graph) {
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

// The shortest way back to the first module, found breadth first.
std::string walk_around(const ModuleGraph& graph, const std::vector<std::string>& set) {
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

}  // namespace layering
