#include "ui/description/description.h"

#include <charconv>

#include <fmt/core.h>

#include "base/tenant.h"
#include "ui/description/build_settings.h"

namespace ui::description {
namespace {

constexpr const char* kProductName = "岚帆加速器";
constexpr const char* kVersion = "3.0.3";
constexpr const char* kPackageName = "corvane-desktop";
constexpr const char* kDevUrl = "http://localhost:5193/";
constexpr const char* kUpdatePath = "/api/client/updates/{{target}}/{{arch}}/{{current_version}}";

base::Result<int> number(std::string_view text) {
  int value = 0;
  if (text.empty() || (text.size() > 1 && text[0] == '0') ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::fail(fmt::format("invalid version number `{}`", text));
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::fail(fmt::format("invalid version number `{}`", text));
  }
  return value;
}

// Accepts only an origin: http(s)://host[:port], nothing after it.
base::Result<std::pair<std::string, std::string>> split_origin(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return base::fail(fmt::format("invalid origin `{}`", origin));
  const std::string scheme(origin.substr(0, sep));
  const std::string host(origin.substr(sep + 3));
  if ((scheme != "https" && scheme != "http") || host.empty() ||
      host.find_first_of("/?# '\";") != std::string::npos) {
    return base::fail(fmt::format("invalid origin `{}`", origin));
  }
  return std::pair{scheme, host};
}

}  // namespace

std::string Version::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

base::Result<Version> parse_version(std::string_view text) {
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return base::fail(fmt::format("invalid version `{}`", text));
  Version v;
  v.major = TRY(number(text.substr(0, first)));
  v.minor = TRY(number(text.substr(first + 1, second - first - 1)));
  v.patch = TRY(number(text.substr(second + 1)));
  return v;
}

PackageInfo AppDescription::package_info() const {
  return {identity.product_name, identity.version, identity.authors, identity.description,
          identity.package_name};
}

const WindowConfig* AppDescription::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::string operator_origin() { return build_settings::kOperatorOrigin; }

std::string product_version() { return kVersion; }

nlohmann::json updater_settings(std::string_view origin) {
  return {{"endpoints", {std::string(origin) + kUpdatePath}},
          {"pubkey", build_settings::kUpdaterPubkey},
          {"requireSignedVersion", true}};
}

base::Result<std::string> content_security_policy(std::string_view origin) {
  const auto [scheme, host] = TRY(split_origin(origin));
  if (scheme != "https") return base::fail(fmt::format("operator origin `{}` is not https", origin));
  const std::string https = "https://" + host;
  const std::string wss = "wss://" + host;
  // The browser tests' loopback bridge (http://ipc.localhost) is named only in their own page's
  // policy: in the program it would let a page reach whatever answers on that name.
  return fmt::format(
      "default-src 'self'; connect-src ipc: {} {} wss:; "
      "style-src 'self' 'unsafe-inline'; img-src 'self' asset: data: {}; frame-src https:; "
      "object-src 'none'; base-uri 'self'; media-src 'self' blob: data:",
      https, wss, https);
}

base::Result<AppDescription> build_description(const AssetTable& assets) {
  AppDescription d;
  d.identity = {base::app_identifier(), kProductName, TRY(parse_version(kVersion)), kPackageName, "", ""};

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1120;
  main.height = 740;
  main.min_width = 820;
  main.min_height = 580;
  main.centered = true;
  main.decorations = false;
  d.windows.push_back(std::move(main));

  d.content_security_policy = TRY(content_security_policy(operator_origin()));

  TRY(split_origin(std::string_view(kDevUrl).substr(0, std::string_view(kDevUrl).size() - 1)));
  d.frontend = {"../dist", kDevUrl,
                {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"}};

  d.plugins = {{"updater", updater_settings(operator_origin())}};
  d.assets = &assets;
  d.permissions = window_permission_sets();
  return d;
}

}  // namespace ui::description
