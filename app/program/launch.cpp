#include "app/program/launch.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/url.h"
#include "operator/constants.h"
#include "transport/https_client.h"

namespace program {
namespace {

namespace fs = std::filesystem;

// An absolute address of an allowed scheme, with a host and no credentials.
base::Result<std::string> stand_in_address(std::string_view option, std::string_view value, bool https_only) {
  auto url = base::Url::parse(value);
  if (!url || !url->has_host() || url->has_credentials() || !(https_only ? url->is_https() : url->is_http_or_https()))
    return base::fail(fmt::format("{} needs {}", option, https_only ? "an https address" : "an http or https address"));
  return std::string(value);
}

}  // namespace

base::Result<Launch> read_launch(std::span<const std::string_view> args, LaunchPermissions permissions) {
  Launch launch;
  std::optional<std::string> update_host;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--automation") {
      if (!permissions.automation) return base::fail("automation is not available in this build");
      launch.automation = true;
      continue;
    }
    const bool stand_in_option = arg == "--operator-origin" || arg == "--operator-ca" ||
                                 arg == "--operator-certificate" || arg == "--latency-check-url" ||
                                 arg == "--geoip-base" || arg == "--updater-key-file" || arg == "--update-host";
    if (!stand_in_option) continue;
    if (!permissions.stand_ins) return base::fail(fmt::format("{} is not available in this build", arg));
    if (i + 1 >= args.size()) return base::fail(fmt::format("{} needs a value", arg));
    const std::string_view value = args[++i];
    if (arg == "--operator-origin") {
      if (!value.starts_with("https://")) return base::fail("--operator-origin needs an https origin");
      launch.operator_origin = std::string(value);
    } else if (arg == "--operator-ca") {
      launch.operator_ca = TRY(transport::read_trust_file(fs::absolute(fs::path(value))));
    } else if (arg == "--operator-certificate") {
      launch.operator_certificate = fs::absolute(fs::path(value));
    } else if (arg == "--latency-check-url") {
      launch.latency_check_url = TRY(stand_in_address(arg, value, false));
    } else if (arg == "--geoip-base") {
      launch.geoip_base = TRY(stand_in_address(arg, value, true));
    } else if (arg == "--updater-key-file") {
      launch.updater_public_key = TRY(read_updater_key_file(fs::path(value)));
    } else {
      update_host = std::string(value);
    }
  }
  if (update_host) {
    launch.update_connect_to =
        TRY(update_connect_to(*update_host, launch.operator_origin.value_or(std::string(op::kDefaultApiOrigin))));
  }
  return launch;
}

base::Result<std::string> update_connect_to(std::string_view name, std::string_view origin) {
  constexpr std::string_view kScheme = "https://";
  if (!origin.starts_with(kScheme)) return base::fail("--update-host needs an https operator origin");
  const std::string_view authority = origin.substr(kScheme.size());
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.find('/') != std::string_view::npos || authority.ends_with(']'))
    return base::fail("--update-host needs an operator origin with a port");
  const std::string_view port = authority.substr(colon + 1);
  return fmt::format("{}:{}:{}:{}", name, port, authority.substr(0, colon), port);
}

base::Result<std::string> read_updater_key_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  if (!in || key.empty()) return base::fail(fmt::format("cannot read the updater key file {}", file.string()));
  return key;
}

}  // namespace program
