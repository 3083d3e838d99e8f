// The checks on the project's CMake files: every target_link_libraries and DEPS entry points down
// the layer order, as includes do, and each folder builds only its own sources.
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "tools/layering/layering.h"

namespace layering {
namespace {

struct Call {
  std::string command;
  std::vector<std::string> args;
  std::size_t line = 0;
  std::vector<std::size_t> arg_lines;  // the line of each argument
};

// The command invocations of a CMake file with their arguments split on white space, comments
// and quotes removed. Nested parentheses stay inside the arguments of the command they open in.
std::vector<Call> read_calls(const std::string& text) {
  std::vector<Call> calls;
  std::size_t line = 1;
  std::size_t i = 0;
  auto skip_comment = [&] {
    while (i < text.size() && text[i] != '\n') ++i;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == '#') {
      skip_comment();
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t start = i;
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
      Call call{text.substr(start, i - start), {}, line, {}};
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i >= text.size() || text[i] != '(') continue;
      ++i;
      int depth = 1;
      std::string arg;
      bool quoted = false;
      std::size_t arg_line = line;
      auto flush = [&] {
        if (!arg.empty()) {
          call.args.push_back(std::move(arg));
          call.arg_lines.push_back(arg_line);
        }
        arg.clear();
      };
      for (; i < text.size() && depth > 0; ++i) {
        char d = text[i];
        if (d == '\n') ++line;
        if (arg.empty() && !quoted) arg_line = line;
        if (quoted) {
          if (d == '"') quoted = false;
          else arg += d;
        } else if (d == '"') {
          quoted = true;
        } else if (d == '#') {
          flush();
          skip_comment();
          --i;
        } else if (d == '(' || d == ')') {
          depth += d == '(' ? 1 : -1;
          flush();
        } else if (std::isspace(static_cast<unsigned char>(d))) {
          flush();
        } else {
          arg += d;
        }
      }
      calls.push_back(std::move(call));
    } else {
      ++i;
    }
  }
  return calls;
}

bool is_keyword(const std::string& arg) {
  if (arg.empty()) return false;
  for (char c : arg)
    if (!std::isupper(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

bool is_variable(const std::string& arg) { return arg.find("${") != std::string::npos; }

struct Link {
  std::string file;
  std::size_t line = 0;
  std::string from;
  std::string to;
};

struct CMakeFile {
  std::string path;
  std::vector<Call> calls;
};

// The commands that make a target named by their first argument: CMake's own, and every function
// of the project that passes its first parameter on to one of them.
std::set<std::string> defining_commands(const std::vector<CMakeFile>& files) {
  std::set<std::string> defining = {"add_library", "add_executable", "add_custom_target"};
  for (bool grown = true; grown;) {
    grown = false;
    for (const auto& file : files) {
      for (std::size_t i = 0; i < file.calls.size(); ++i) {
        const Call& head = file.calls[i];
        if (head.command != "function" || head.args.size() < 2 || defining.contains(head.args[0])) continue;
        const std::string parameter = "${" + head.args[1] + "}";
        for (std::size_t j = i + 1; j < file.calls.size() && file.calls[j].command != "endfunction"; ++j) {
          const Call& body = file.calls[j];
          if (defining.contains(body.command) && !body.args.empty() && body.args[0] == parameter) {
            defining.insert(head.args[0]);
            grown = true;
            break;
          }
        }
      }
    }
  }
  return defining;
}

// The CMake files of the tree (CMakeLists.txt, and the .cmake modules that may make targets),
// each with its calls.
std::vector<CMakeFile> cmake_files(const std::filesystem::path& root) {
  auto is_cmake = [](const std::filesystem::path& p) {
    return p.filename() == "CMakeLists.txt" || p.extension() == ".cmake";
  };
  std::vector<CMakeFile> files;
  for (const auto& path : tree_files(root, is_cmake)) {
    std::ifstream in(root / path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    files.push_back({path, read_calls(text.str())});
  }
  return files;
}

bool names_source(const std::string& arg) {
  static const std::set<std::string> extensions = {".h", ".hpp", ".c", ".cc", ".cpp", ".cxx"};
  return extensions.contains(std::filesystem::path(arg).extension().string());
}

// The path from the root of a source named in a CMake file of `dir`; empty when it is named
// through another variable (the build tree, a list) or a generator expression.
std::string source_path(const std::string& dir, const std::string& arg) {
  static const std::vector<std::pair<std::string, bool>> kPrefixes = {
      {"${CMAKE_CURRENT_SOURCE_DIR}/", true}, {"${CMAKE_CURRENT_LIST_DIR}/", true},
      {"${PROJECT_SOURCE_DIR}/", false},      {"${CMAKE_SOURCE_DIR}/", false}};
  std::string base = dir;
  std::string rest = arg;
  for (const auto& [prefix, own] : kPrefixes) {
    if (arg.starts_with(prefix)) {
      base = own ? dir : "";
      rest = arg.substr(prefix.size());
      break;
    }
  }
  if (rest.find('$') != std::string::npos) return {};
  return (std::filesystem::path(base) / rest).lexically_normal().generic_string();
}

}  // namespace

std::vector<Violation> check_cmake_sources(const std::filesystem::path& root, const LayerOrder& order) {
  std::vector<Violation> violations;
  for (const auto& file : cmake_files(root)) {
    auto folder = place(order, file.path);
    if (!folder) continue;
    const std::string dir = std::filesystem::path(file.path).parent_path().generic_string();
    for (const auto& call : file.calls) {
      for (std::size_t k = 0; k < call.args.size(); ++k) {
        const std::string& arg = call.args[k];
        if (!names_source(arg)) continue;
        const std::string source = source_path(dir, arg);
        if (source.empty()) continue;
        auto home = place(order, source);
        const bool inside = source.starts_with(dir + "/") && home && home->folder == folder->folder;
        if (inside) continue;
        violations.push_back({file.path, call.arg_lines[k],
                              "names " + arg + ", a source of " + (home ? describe(*home) : std::string("no listed folder")) +
                                  "; a folder builds its own sources: link the target of the folder that holds it"});
      }
    }
  }
  return violations;
}

std::vector<Violation> check_links(const std::filesystem::path& root, const LayerOrder& order) {
  // Functions that make targets may live in included modules (cmake/*.cmake) too.
  const std::vector<CMakeFile> files = cmake_files(root);
  const std::set<std::string> defining = defining_commands(files);

  // Where each target is made; a target made in two folders (a fallback for partial builds)
  // belongs to the lower one.
  std::map<std::string, Placed> home;
  std::vector<Link> links;
  for (const auto& file : files) {
    auto folder = place(order, file.path);
    for (const auto& call : file.calls) {
      if (call.args.empty() || is_variable(call.args[0])) continue;
      const std::string& target = call.args[0];
      if (call.command == "target_link_libraries") {
        for (std::size_t k = 1; k < call.args.size(); ++k)
          if (!is_keyword(call.args[k])) links.push_back({file.path, call.line, target, call.args[k]});
        continue;
      }
      if (!defining.contains(call.command)) continue;
      if (folder) {
        auto [it, fresh] = home.emplace(target, *folder);
        if (!fresh && folder->layer < it->second.layer) it->second = *folder;
      }
      bool deps = false;
      for (std::size_t k = 1; k < call.args.size(); ++k) {
        if (is_keyword(call.args[k])) deps = call.args[k] == "DEPS";
        else if (deps) links.push_back({file.path, call.line, target, call.args[k]});
      }
    }
  }

  std::vector<Violation> violations;
  for (const auto& link : links) {
    auto from = home.find(link.from);
    auto to = home.find(link.to);
    // Packages of the system and targets named through variables are not ours to order.
    if (from == home.end() || to == home.end() || is_variable(link.to)) continue;
    if (to->second.folder == from->second.folder || to->second.layer < from->second.layer) continue;
    std::string why = to->second.layer == from->second.layer ? "a folder of the same layer" : "a higher layer";
    violations.push_back({link.file, link.line,
                          link.from + " of " + describe(from->second) + " links " + link.to + " of " +
                              describe(to->second) + ", " + why});
  }
  return violations;
}

}  // namespace layering
