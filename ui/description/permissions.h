#pragma once
// Window permissions: which of the shell's own commands a window may call. Each set names the
// windows it applies to (glob patterns over labels) and the commands it grants, as
// "component.command" (for example "window.show"). Pages of any origin other than the
// application's own, and frames inside a page, are granted nothing. The program's own commands
// are not governed by these sets.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ui::description {

struct PermissionSet {
  std::string name;
  std::vector<std::string> windows;  // glob patterns; "*" matches any run of characters
  std::vector<std::string> grants;   // "component.command"
};

// The grants every set starts from: reading application, window, web view and monitor state,
// events, menus and tray, paths, images and closing resources. None of them changes a window.
const std::vector<std::string>& default_grants();

// The two sets of the program: the main window, and the support windows of the support chat.
std::vector<PermissionSet> window_permission_sets();

bool glob_match(std::string_view pattern, std::string_view text);

// Whether `label`'s window, showing a page of the application's own origin (or not), may call
// the shell command `grant` ("window.minimize"); the failure text names the command.
base::Status check_shell_command(const std::vector<PermissionSet>& sets, std::string_view label,
                                 bool app_origin, std::string_view grant);

}  // namespace ui::description
