// Paths named in the project's documents: every one written in backticks names something in the
// tree (see check_documented_paths in layering.h).
#include <fnmatch.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tools/layering/layering.h"

namespace layering {
namespace {

namespace fs = std::filesystem;

// The front end's sections name files from its own folders.
constexpr std::string_view kDocRoots[] = {"", "ui/web", "ui/web/src", "ui/web/src/main"};

struct IgnoredPath {
  std::string path;
  bool anchored = false;  // from the root; else any folder of that name
};

// The plain entries of .gitignore (no wildcards): what the build and the runs make, never a
// repository path.
std::vector<IgnoredPath> generated_paths(const fs::path& root) {
  std::vector<IgnoredPath> out;
  std::ifstream in(root / ".gitignore");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#' || line.find_first_of("*?[!") != std::string::npos) continue;
    IgnoredPath ignored;
    ignored.anchored = line.front() == '/';
    while (!line.empty() && line.front() == '/') line.erase(line.begin());
    while (!line.empty() && line.back() == '/') line.pop_back();
    if (line.empty()) continue;
    ignored.path = line;
    out.push_back(std::move(ignored));
  }
  return out;
}

bool is_generated(const std::string& path, const std::vector<IgnoredPath>& generated) {
  for (const auto& g : generated) {
    if (g.anchored) {
      if (path == g.path || path.starts_with(g.path + "/")) return true;
    } else {
      std::istringstream parts(path);
      for (std::string part; std::getline(parts, part, '/');) {
        if (part == g.path) return true;
      }
    }
  }
  return false;
}

// A span that may be a path in the tree: a '/' inside, no white space and none of the characters
// of addresses, placeholders and prose; not absolute and not relative to a file.
bool path_like(std::string_view span) {
  if (span.find('/') == std::string_view::npos) return false;
  if (span.front() == '/' || span.front() == '.') return false;
  return span.find_first_of(" \t<>{}:?\"'=,;()|\\$@#&") == std::string_view::npos;
}

// An entry of `dir` whose name `matches` accepts.
bool any_entry(const fs::path& dir, const std::function<bool(const std::string&)>& matches) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (matches(it->path().filename().string())) return true;
  }
  return false;
}

// `relative` (from the root) names a file or folder, a module written without its extension
// (`app/exit` for app/exit.h and app/exit.cpp), or, as a pattern with '*' (which also crosses
// folders), at least one of the tree's files.
bool names_something(const fs::path& root, const std::string& relative, const std::vector<std::string>& files) {
  if (relative.find('*') != std::string::npos) {
    return std::any_of(files.begin(), files.end(),
                       [&](const std::string& file) { return ::fnmatch(relative.c_str(), file.c_str(), 0) == 0; });
  }
  const fs::path path = root / relative;
  std::error_code ec;
  if (fs::exists(path, ec)) return true;
  if (path.has_extension()) return false;
  const std::string name = path.filename().string();
  return any_entry(path.parent_path(), [&](const std::string& entry) { return entry.starts_with(name + "."); });
}

// The backticked spans of `text` on each line (counted from 1), outside fenced code blocks.
std::vector<std::pair<std::size_t, std::string>> backticked_spans(const std::string& text) {
  std::vector<std::pair<std::size_t, std::string>> out;
  std::istringstream lines(text);
  bool fenced = false;
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.find("```") != std::string::npos) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    for (std::size_t open = line.find('`'); open != std::string::npos;) {
      const std::size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      if (close > open + 1) out.emplace_back(number, line.substr(open + 1, close - open - 1));
      open = line.find('`', close + 1);
    }
  }
  return out;
}

}  // namespace

std::vector<Violation> check_documented_paths(const fs::path& root) {
  std::vector<std::string> documents;
  if (fs::exists(root / "README.md")) documents.push_back("README.md");
  if (fs::is_directory(root / "docs")) {
    for (const auto& file : tree_files(root / "docs", [](const fs::path& p) { return p.extension() == ".md"; }))
      documents.push_back("docs/" + file);
  }
  const auto generated = generated_paths(root);
  const auto files = tree_files(root, [](const fs::path&) { return true; });

  std::vector<Violation> out;
  for (const auto& document : documents) {
    std::ifstream in(root / document, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& [line, span] : backticked_spans(text)) {
      if (!path_like(span)) continue;
      const std::string first = span.substr(0, span.find('/'));
      std::vector<std::string> candidates;
      for (std::string_view base : kDocRoots) {
        const std::string prefix = base.empty() ? std::string() : std::string(base) + "/";
        std::error_code ec;
        if (!fs::exists(root / (prefix + first), ec)) continue;
        std::string candidate = prefix + span;
        while (candidate.ends_with("/")) candidate.pop_back();
        if (!is_generated(candidate, generated)) candidates.push_back(std::move(candidate));
      }
      if (candidates.empty()) continue;  // not a path of the tree: a data folder, a system header
      const bool found = std::any_of(candidates.begin(), candidates.end(),
                                     [&](const std::string& c) { return names_something(root, c, files); });
      if (!found) out.push_back({document, line, "`" + span + "` names nothing in the tree"});
    }
  }
  return out;
}

}  // namespace layering
