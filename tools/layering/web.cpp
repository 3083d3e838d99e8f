// The front end's import checks: the folders of ui/web/src have a layer order of their own, every
// relative import of a module points down it, and the modules of one folder import each other in
// no circle, as the backend's includes do.
#include <fstream>
#include <regex>
#include <sstream>

#include "tools/layering/circles.h"
#include "tools/layering/layering.h"

namespace layering {
namespace {

bool is_module(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".ts" || ext == ".tsx";
}

bool is_test(const std::string& file) {
  return std::filesystem::path(file).filename().string().find(".test.") != std::string::npos;
}

// `from "./x"`, `import "./x"`, `import("./x")`: a relative module path.
const std::regex& relative_import() {
  static const std::regex import(R"re(\b(?:from|import)\s*\(?\s*["'](\.\.?/[^"']*)["'])re");
  return import;
}

// The module file an import names, as TypeScript finds it; empty for another kind of file.
std::string imported_module(const std::filesystem::path& src, const std::string& target) {
  for (const char* suffix : {"", ".ts", ".tsx", "/index.ts", "/index.tsx"}) {
    const std::string candidate = target + suffix;
    if (is_module(candidate) && std::filesystem::is_regular_file(src / candidate)) return candidate;
  }
  return {};
}

}  // namespace

std::vector<Violation> check_web_imports(const std::filesystem::path& src, const LayerOrder& order) {
  const std::regex& import = relative_import();
  std::vector<Violation> violations;
  for (const auto& file : tree_files(src, is_module)) {
    if (is_test(file) || file.find('/') == std::string::npos) continue;
    auto from = place(order, file);
    if (!from) {
      violations.push_back({file, 0, "lies in no folder of the front end's layer order"});
      continue;
    }
    const std::filesystem::path dir = std::filesystem::path(file).parent_path();
    std::ifstream in(src / file, std::ios::binary);
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
      for (std::sregex_iterator it(line.begin(), line.end(), import), end; it != end; ++it) {
        const std::string target = (dir / (*it)[1].str()).lexically_normal().generic_string();
        if (target.starts_with("..")) continue;
        auto to = place(order, target);
        if (!to || to->folder == from->folder || to->layer < from->layer) continue;
        std::string why = to->layer == from->layer ? "a folder of the same layer" : "a higher layer";
        violations.push_back({file, number, describe(*from) + " imports " + (*it)[1].str() + " of " +
                                                describe(*to) + ", " + why});
      }
    }
  }
  return violations;
}

std::vector<Violation> check_web_cycles(const std::filesystem::path& src, const LayerOrder& order) {
  ModuleGraph graph;
  for (const auto& file : tree_files(src, is_module)) {
    auto from = place(order, file);
    if (!from) continue;
    graph[file];
    std::ifstream in(src / file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    const std::filesystem::path dir = std::filesystem::path(file).parent_path();
    for (std::sregex_iterator it(body.begin(), body.end(), relative_import()), end; it != end; ++it) {
      const std::string target = imported_module(src, (dir / (*it)[1].str()).lexically_normal().generic_string());
      if (target.empty() || target == file) continue;
      auto to = place(order, target);
      if (to && to->folder == from->folder) graph[file].insert(target);
    }
  }
  std::vector<Violation> violations;
  for (const auto& set : circles(graph)) {
    violations.push_back({set.front(), 0,
                          "modules of " + place(order, set.front())->folder +
                              " import each other in a circle: " + walk_around(graph, set)});
  }
  return violations;
}

}  // namespace layering
