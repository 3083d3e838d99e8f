#pragma once
// The updater component: its settings from the application description, the release request to
// the operator's release endpoints, the release document and this platform's entry in it.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "transport/https_client.h"
#include "updates/diagnostics.h"
#include "updates/semver.h"

namespace updates {

enum class InstallMode { kBasicUi, kQuiet, kPassive };

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // URL templates, asked in order
  std::string pubkey;                  // base64 of a minisign public-key file
  bool insecure_transport = false;     // dangerousInsecureTransportProtocol
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  bool allow_downgrades = false;
  bool require_signed_version = false;
  InstallMode install_mode = InstallMode::kPassive;
  std::vector<std::string> installer_args;
};

// The description's `updater` object; fails start-up with the section named in the text.
base::Result<UpdaterConfig> read_updater_settings(const nlohmann::json& updater);

// A release time as RFC 3339 gives it, kept in its own offset.
struct ReleaseDate {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string fraction;  // digits after the decimal point, possibly empty
  int offset_seconds = 0;
};
base::Result<ReleaseDate> parse_rfc3339(std::string_view text);
// "2024-05-01 8:30:00.0 +00:00:00": hour unpadded, fraction without trailing zeros but at least
// one digit, the offset in hours, minutes and seconds.
std::string format_release_date(const ReleaseDate& date);

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct ReleaseInfo {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  PlatformEntry single;  // without `platforms`
};

// The errors are the component's English texts.
base::Result<ReleaseInfo> read_release_document(const nlohmann::json& doc);
base::Result<PlatformEntry> find_platform(const ReleaseInfo& release, const std::optional<std::string>& fixed_target,
                                          const UpdaterLog& log = UpdaterLog(nullptr));

// The endpoint template with its placeholders filled; the version's control bytes, "+" and DEL
// percent-encoded.
base::Result<std::string> endpoint_url(std::string_view endpoint_template, const SemVer& current);

struct Update {
  std::string version;  // canonical, no leading "v"
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  nlohmann::json raw;
  std::string download_url;
  std::string signature;
  std::string target;
  std::optional<transport::ProxySettings> proxy;
  bool no_proxy = false;
};

struct CheckOptions {
  UpdaterConfig config;
  SemVer current;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  std::optional<transport::ProxySettings> proxy;
  bool no_proxy = false;
  std::optional<std::string> target;  // a fixed platform key instead of this platform's defaults
  std::optional<std::filesystem::path> test_trust_file;  // test builds only
  engine::ConnectionLog* log = nullptr;  // where the component's diagnostics go
};

// Refuses what this client will not do: no endpoints, or relaxed certificate checks.
base::Status build_updater(const CheckOptions& options);

// No update, one update, or the component's error text.
base::Result<std::optional<Update>> check_for_update(const CheckOptions& options);

}  // namespace updates
