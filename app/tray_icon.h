#pragma once
// The tray icon drawn in code, for builds whose description carries no window icon.
#include "platform/shell/shell.h"

namespace app {

// 32 x 32 RGBA, rows top to bottom: a sail over a hull on a rounded blue square, transparent
// around it.
platform::shell::TrayIcon default_tray_icon();

}  // namespace app
