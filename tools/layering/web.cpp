// The front end's import check: the folders of ui/web/src have a layer order of their own, and
// every relative import of a module points down it, as the backend's includes do.
#include <fstream>
#include <regex>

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

}  // namespace

std::vector<Violation> check_web_imports(const std::filesystem::path& src, const LayerOrder& order) {
  // `from "./x"`, `import "./x"`, `import("./x")`: a relative module path.
  static const std::regex import(R"re(\b(?:from|import)\s*\(?\s*["'](\.\.?/[^"']*)["'])re");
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

}  // namespace layering
