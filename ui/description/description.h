#pragma once
// The application description: the one value, fixed at build time, that the desktop shell reads
// at start. It names the application, declares the window `main`, carries the content security
// policy, the front end's build settings, the bundle icons, the updater settings, the embedded
// asset table and the window permissions.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "ui/description/asset_table.h"
#include "ui/description/permissions.h"

namespace ui::description {

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string text() const;
};

base::Result<Version> parse_version(std::string_view text);

struct Identity {
  std::string identifier;
  std::string product_name;
  Version version;
  std::string package_name;
  std::string authors;
  std::string description;
};

// What the shell exposes at run time as the package information.
struct PackageInfo {
  std::string name;  // the product name
  Version version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

struct WindowConfig {
  std::string label;
  bool create_at_start = true;
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool centered = false;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
  bool link_previews = true;
  bool autofill = true;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool incognito = false;
  bool secure_scheme = false;
};

struct FrontendBuild {
  std::string dist_dir;  // relative to the description's directory
  std::string dev_url;
  std::vector<std::string> bundle_icons;
};

struct AppDescription {
  Identity identity;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  FrontendBuild frontend;
  nlohmann::json plugins;  // {"updater": {...}}
  const AssetTable* assets = nullptr;
  std::vector<PermissionSet> permissions;

  PackageInfo package_info() const;
  const WindowConfig* window(std::string_view label) const;
};

// The operator API origin of this build (scheme and host, no path), from the build settings.
std::string operator_origin();

// The eight-directive policy for an operator origin such as "https://api.example.com".
base::Result<std::string> content_security_policy(std::string_view operator_origin);

// The updater component's settings for an operator origin: its release endpoint there, the
// build's public key, and signed versions required.
nlohmann::json updater_settings(std::string_view operator_origin);

// The product version of this build ("3.0.3").
std::string product_version();

// Builds the complete description around the embedded asset table.
base::Result<AppDescription> build_description(const AssetTable& assets);

}  // namespace ui::description
