#include "settings/advanced_store.h"

#include <system_error>

#include "storage/atomic_file.h"
#include "storage/private_store.h"
#include "settings/constants.h"

namespace settings {

namespace {

std::filesystem::path with_extension(const std::filesystem::path& document, std::string_view extension) {
  auto p = document;
  p.replace_extension(std::string(extension));
  return p;
}

bool marker_exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::exists(status);
}

std::optional<std::string> read_marker(const std::filesystem::path& path) {
  auto text = storage::read_file_nofollow(path, kMaxMarkerBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Older documents may repeat a key (the last one counts) and may hold a key that no longer exists.
base::Result<Settings> parse_stored(const std::string& text) {
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::fail(std::string(kAdvancedFormatInvalidText));
  if (doc.is_object()) doc.erase(std::string(kLegacyRemovedKey));
  auto settings = read_settings(doc);
  if (!settings) return base::fail(std::string(kAdvancedFormatInvalidText));
  return settings;
}

}  // namespace

base::Result<std::filesystem::path> advanced_settings_path(const platform::Paths& paths) {
  auto dir = TRY(paths.data_dir());
  TRY_STATUS(storage::create_private_dirs(dir));
  return dir / std::string(kAdvancedFileName);
}

std::filesystem::path defaults_marker_path(const std::filesystem::path& document) {
  return with_extension(document, kDefaultsMarkerExtension);
}

std::filesystem::path policy_mode_marker_path(const std::filesystem::path& document) {
  return with_extension(document, kPolicyModeMarkerExtension);
}

base::Result<Settings> load_advanced_settings(const std::filesystem::path& document) {
  auto text = storage::read_private_cache(document);
  if (!text) {
    if (storage::is_missing(text.error())) return Settings{};
    return std::unexpected(std::move(text).error());
  }
  if (text->size() > kMaxAdvancedFileBytes) return base::fail(std::string(kAdvancedTooLargeText));
  Settings settings = TRY(parse_stored(*text));
  if (!marker_exists(defaults_marker_path(document))) {
    if (settings.mtu == kLegacyDefaultMtu) settings.mtu = Settings{}.mtu;
    if (settings.stack == kLegacyDefaultStack) settings.stack = Settings{}.stack;
  }
  TRY_STATUS(validate_advanced_settings(settings));
  return settings;
}

base::Status check_storable(const Settings& settings) {
  if (write_advanced_settings_file(settings).size() > kMaxAdvancedFileBytes) {
    return base::fail(std::string(kAdvancedTooLargeText));
  }
  return {};
}

base::Status store_advanced_settings(const std::filesystem::path& document, const Settings& settings,
                                     std::string_view default_mode, bool mark_defaults) {
  TRY_STATUS(check_storable(settings));
  TRY_STATUS(storage::write_private_cache(document, write_advanced_settings_file(settings)));
  if (mark_defaults) {
    TRY_STATUS(storage::write_file_atomic(defaults_marker_path(document), kDefaultsMarkerText));
  }
  TRY_STATUS(storage::write_file_atomic(policy_mode_marker_path(document), default_mode));
  return {};
}

std::string effective_route_mode(const std::string& stored_mode, const ModePolicy& policy,
                                 const std::optional<std::string>& marker) {
  if (policy.allow_mode_change && marker && *marker == policy.default_mode) return stored_mode;
  return policy.default_mode;
}

base::Result<Settings> load_effective_advanced_settings(std::mutex& gate, const platform::Paths& paths,
                                                        PolicySource& policy) {
  std::lock_guard hold(gate);
  auto document = TRY(advanced_settings_path(paths));
  Settings settings = TRY(load_advanced_settings(document));
  auto current = policy.current();
  if (!current) return settings;
  settings.route_mode = effective_route_mode(settings.route_mode, *current,
                                             read_marker(policy_mode_marker_path(document)));
  return settings;
}

}  // namespace settings
