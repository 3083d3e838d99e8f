#pragma once
// How the program was started: its command line, read against what the build lets it set. The
// shipped program takes no option that lets a driver in or points it at a stand-in; the window
// tests' build and the local run's build take them (LaunchPermissions, set by each program's
// main). Arguments that are no option of this list are left alone.
//
//   --automation                  a WebDriver session drives the window (GtkShellOptions::automation)
//   --operator-origin ORIGIN      the operator API at this https origin instead of the build's
//   --operator-ca FILE            the stand-in's test authority (PEM), trusted beside the system's
//                                 for the operator's requests, the release check and the download
//   --operator-certificate FILE   the stand-in's server certificate (PEM), which the web view then
//                                 accepts for the operator's host: the page's own connections to the
//                                 operator (the support socket, advertisement pictures) reach it
//   --latency-check-url URL       what each latency test fetches through a line (http or https)
//   --geoip-base URL              where the GEOIP country lists come from (https)
//   --updater-key-file FILE       the public key (base64 text) that verifies update packages
//   --update-host NAME            a package host the download reaches at the operator's address
//                                 and port (packages come only from named hosts)
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace program {

struct LaunchPermissions {
  bool automation = false;
  bool stand_ins = false;  // every option above but --automation
};

struct Launch {
  bool automation = false;
  std::optional<std::string> operator_origin;
  std::optional<std::filesystem::path> operator_ca;
  std::optional<std::filesystem::path> operator_certificate;
  std::optional<std::string> latency_check_url;
  std::optional<std::string> geoip_base;
  // Read from --updater-key-file.
  std::optional<std::string> updater_public_key;
  // curl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" for --update-host at the operator's origin.
  std::optional<std::string> update_connect_to;
};

// The options in `args` (without the program's path). An option this build does not allow, a
// missing or unusable value fails with an English text naming the option.
base::Result<Launch> read_launch(std::span<const std::string_view> args, LaunchPermissions permissions);

// "<name>:<port>:<host>:<port>" for the https `origin`: `name` reached at the origin's address and
// port (an IPv6 address stays in its brackets, as curl takes it).
base::Result<std::string> update_connect_to(std::string_view name, std::string_view origin);

// The updater's public key from a file of base64 text; trailing white space is dropped.
base::Result<std::string> read_updater_key_file(const std::filesystem::path& file);

}  // namespace program
