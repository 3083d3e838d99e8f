#pragma once
// The desktop client's whole life: application description, desktop shell, application, command
// bodies and the event loop. corvane_desktop runs it with the web front end; test programs run it
// around pages of their own.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/shell/gtk_shell.h"
#include "ui/description/asset_table.h"

namespace program {

// Answers a command before the dispatcher sees it; false hands it on. Only test programs use it.
using CommandIntercept = std::function<bool(const std::string& name, nlohmann::json& args,
                                            const std::string& label, platform::shell::CommandReply& reply)>;

// How the program was started.
struct Launch {
  // A WebDriver session drives the window (see GtkShellOptions::automation).
  bool automation = false;
  // The operator API origin instead of the build's default; taken only by the test build, so
  // a window test can point the program at an operator stand-in on a port of its own.
  std::optional<std::string> operator_origin;
  // The stand-in's server certificate (PEM), which the web view then accepts for the operator's
  // host: the page's own connections to the operator (the support socket, images) reach the
  // stand-in as they reach the real operator. Test build only, like the origin.
  std::optional<std::string> operator_certificate;
};

// Reads the program's arguments. "--automation", "--operator-origin <https origin>" and
// "--operator-certificate <file>" are taken only by a test build (compiled with CORVANE_ALLOW_AUTOMATION); the shipped program refuses them
// with a text. Other arguments are
// left alone, as before.
base::Result<Launch> read_launch(int argc, char** argv);

// Returns the process's exit code.
int run_client(const ui::description::AssetTable& assets, CommandIntercept intercept = {}, Launch launch = {});

}  // namespace program
