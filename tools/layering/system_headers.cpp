#include "tools/layering/system_headers.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

namespace layering {
namespace {

bool starts_with_any(const std::string& path, const std::vector<std::string>& prefixes) {
  return std::ranges::any_of(prefixes, [&](const std::string& p) { return path.starts_with(p); });
}

bool is_test_source(const std::string& path) {
  const std::string leaf = path.substr(path.rfind('/') + 1);
  return leaf.ends_with("_test.cpp") || path.find("/testing/") != std::string::npos ||
         path.starts_with("testing/");
}

bool is_source(const std::filesystem::path& path) {
  static const std::set<std::string> extensions = {".h", ".hpp", ".c", ".cc", ".cpp"};
  return extensions.contains(path.extension().string());
}

// The project's own sources: build output, installed packages and hidden folders left out.
std::vector<std::string> own_sources(const std::filesystem::path& root) {
  static const std::set<std::string> skipped = {"build", "node_modules", "dist", "run"};
  std::vector<std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    const std::string leaf = it->path().filename().string();
    if (it->is_directory()) {
      if (leaf.starts_with('.') || skipped.contains(leaf) || std::filesystem::exists(it->path() / "CMakeCache.txt"))
        it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && is_source(it->path()))
      files.push_back(it->path().lexically_relative(root).generic_string());
  }
  std::ranges::sort(files);
  return files;
}

}  // namespace

const SystemHeaderRules& project_system_header_rules() {
  static const SystemHeaderRules rules{
      {"sys/socket.h", "sys/un.h", "sys/file.h", "sys/ioctl.h", "sys/stat.h", "sys/wait.h", "sys/mman.h",
       "sys/types.h", "sys/random.h", "sys/sysmacros.h", "fcntl.h", "unistd.h", "poll.h", "dirent.h", "signal.h",
       "csignal", "pwd.h", "ifaddrs.h", "net/if.h", "arpa/inet.h", "netinet/in.h", "pthread.h"},
      {"platform/", "storage/", "standins/", "tools/", "bench/", "base/process", "base/fs.", "base/fs_windows.",
       "base/random.",
       // The Windows variant's shared handle and descriptor helpers.
       "base/win32.",
       // The URL parser sits below platform/ and checks an IPv6 literal with the system's one parse.
       "base/url.",
       // Programs that exist for the tests, driving the real system on purpose.
       "app/test_bridge/", "app/e2e/", "engine/test_kernel.", "network/takeover_probe_main.cpp"},
      /*not_yet_moved=*/{}};
  return rules;
}

std::vector<Violation> check_system_headers(const std::filesystem::path& root, const SystemHeaderRules& rules) {
  static const std::regex system_include(R"re(^\s*#\s*include\s*<([^>]+)>)re");
  const std::set<std::string> headers(rules.headers.begin(), rules.headers.end());
  const std::set<std::string> pending(rules.not_yet_moved.begin(), rules.not_yet_moved.end());
  std::set<std::string> still_calling;
  std::vector<Violation> violations;
  for (const auto& file : own_sources(root)) {
    if (starts_with_any(file, rules.allowed) || is_test_source(file)) continue;
    std::ifstream in(root / file, std::ios::binary);
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
      std::smatch match;
      if (!std::regex_search(line, match, system_include) || !headers.contains(match[1].str())) continue;
      if (pending.contains(file)) {
        still_calling.insert(file);
        continue;
      }
      violations.push_back({file, number,
                            "includes <" + match[1].str() +
                                ">: the system is called from platform/ (or storage/) through an interface"});
    }
  }
  for (const auto& file : pending) {
    if (!still_calling.contains(file)) {
      violations.push_back({file, 0, "no longer includes a system header: take it off the not-yet-moved list"});
    }
  }
  return violations;
}

}  // namespace layering
