#pragma once
// Circles in a graph of modules, for the checks that the modules of one folder do not depend on
// each other in a circle (the backend's includes, the front end's imports).
#include <map>
#include <set>
#include <string>
#include <vector>

namespace layering {

// Each module and the modules it depends on.
using ModuleGraph = std::map<std::string, std::set<std::string>>;

// The strongly connected sets of `graph` with more than one module, each sorted, in order.
std::vector<std::vector<std::string>> circles(const ModuleGraph& graph);

// One path around `set` (one of circles()) from its first module back to it, for the report:
// "a -> b -> a".
std::string walk_around(const ModuleGraph& graph, const std::vector<std::string>& set);

}  // namespace layering
