#pragma once
// The layer order of the source tree and the check that every include points down it.
//
// The order is the numbered list under "## Layers" in docs/architecture.md: item 1 is the lowest
// layer, and the folders of one item are the backticked names before its " — ". A source file
// belongs to the longest listed folder its path starts with; it may include its own folder and
// the folders of lower layers. Folders of one layer are independent of each other.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// `section` is the heading line the numbered list follows.
LayerOrder parse_layer_order(const std::string& markdown, std::string_view section = "## Layers");
LayerOrder read_layer_order(const std::filesystem::path& document, std::string_view section = "## Layers");

// Where a path lies in the layer order.
struct Placed {
  std::string folder;
  std::size_t layer = 0;
};

// The longest listed folder `path` (a '/'-separated relative path) lies in.
std::optional<Placed> place(const LayerOrder& order, const std::string& path);

// "folder (layer N)", counted from 1.
std::string describe(const Placed& placed);

// The files under `root` that `wanted` accepts, '/'-separated and sorted, leaving out build
// output, dependency folders and hidden folders.
std::vector<std::string> tree_files(const std::filesystem::path& root,
                                    const std::function<bool(const std::filesystem::path&)>& wanted);

// One finding: an include or link that breaks the order, a source file outside every listed
// folder, a relative include, a source built by another folder's CMake file or a circle of
// modules.
struct Violation {
  std::string file;      // relative to the root, '/'-separated
  std::size_t line = 0;  // 0 when the finding is about the whole file
  std::string text;
};

// Every C and C++ source file under `root`, '/'-separated and sorted, leaving out build output,
// dependency folders and hidden folders.
std::vector<std::string> source_files(const std::filesystem::path& root);

// Reads every source file of `root` and answers each include that does not point down the order.
std::vector<Violation> check_tree(const std::filesystem::path& root, const LayerOrder& order);

// Reads every CMakeLists.txt under `root` and answers each link from a target of the project to
// one defined in a higher layer or in a peer folder of the same layer. A target belongs to the
// folder of the CMakeLists.txt that defines it.
std::vector<Violation> check_links(const std::filesystem::path& root, const LayerOrder& order);

// Reads every CMakeLists.txt (and included .cmake file) of a listed folder and answers each source
// it names that lies outside its own folder ("../base/fs.cpp", "${PROJECT_SOURCE_DIR}/lines/x.cpp"):
// a folder builds only its own sources, so what a target compiles is what its folder holds, and
// another folder's code comes in through a link the link check sees.
std::vector<Violation> check_cmake_sources(const std::filesystem::path& root, const LayerOrder& order);

// Answers each include written relative to the including file ("../x.h", "./x.h"): includes name
// their path from the root, so the layer of what they reach can be read from the name.
std::vector<Violation> check_relative_includes(const std::filesystem::path& root);

// Answers each set of modules of one folder that include each other in a circle. A module is a
// header with its source file (x.h and x.cpp); its tests are modules of their own.
std::vector<Violation> check_folder_cycles(const std::filesystem::path& root, const LayerOrder& order);

// The front end's folders under `src` (ui/web/src) against their own order: each relative import
// of a TypeScript module points down it. Tests (`*.test.*`) may import anything; so may the
// entry files directly in `src`. Imports of packages and of files outside `src` are not checked.
std::vector<Violation> check_web_imports(const std::filesystem::path& src, const LayerOrder& order);

// Answers each set of front-end modules of one folder that import each other in a circle, type
// imports and lazy imports included: the circle is broken by moving the shared piece to a module
// both import.
std::vector<Violation> check_web_cycles(const std::filesystem::path& src, const LayerOrder& order);

// Answers each path written in backticks in README.md and the Markdown files under docs/ that
// names nothing in the tree. A backticked span is taken for a path when it holds a '/' and none of
// the characters of addresses, placeholders or prose, and its first part is an entry of the
// repository's root or of the front end's folders (`ui/web`, `ui/web/src`, `ui/web/src/main`),
// from which its sections name files; it then has to name a file or folder there, a module
// without its extension (`app/exit`), or, as a pattern with '*' (crossing folders too), at least
// one file. Paths the build and the runs make (the plain entries of .gitignore) and fenced code
// blocks are passed over.
std::vector<Violation> check_documented_paths(const std::filesystem::path& root);

}  // namespace layering
