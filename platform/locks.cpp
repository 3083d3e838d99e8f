#include "platform/locks.h"

namespace platform {
namespace {

constexpr std::size_t kMaxMutexNameLength = 200;

}  // namespace

SysResult<std::pair<std::string, std::string>> split_mutex_name(std::string_view name) {
  std::string ns = "Local";
  if (auto slash = name.find('\\'); slash != std::string_view::npos) {
    ns = std::string(name.substr(0, slash));
    name.remove_prefix(slash + 1);
    if (ns != "Global" && ns != "Local") return sys_fail(win::kInvalidParameter);
  }
  if (name.empty() || name.size() > kMaxMutexNameLength || name == "." || name == "..")
    return sys_fail(win::kInvalidParameter);
  for (char c : name)
    if (c == '\\' || c == '/' || c == '\0') return sys_fail(win::kInvalidParameter);
  return std::pair{ns, std::string(name)};
}

}  // namespace platform
