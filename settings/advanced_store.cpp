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

// What the store keeps: the document with the two marks that say how to read it. A save writes
// all three as one record, so a save cut short leaves the earlier record or the new one, never a
// document with an earlier version's marks.
struct Stored {
  Settings settings;
  bool defaults_marked = false;
  std::optional<std::string> policy_mode;
};

// The record: {"defaultsMarked": bool, "policyMode": text, "settings": the document}; an older
// version stored the bare document and kept the marks in files of their own.
base::Result<Stored> parse_record(const Json& doc) {
  Stored out;
  const Json* settings = nullptr;
  for (const auto& [key, value] : doc.items()) {
    if (key == kRecordSettingsKey && value.is_object()) {
      settings = &value;
    } else if (key == kRecordDefaultsKey && value.is_boolean()) {
      out.defaults_marked = value.get<bool>();
    } else if (key == kRecordPolicyModeKey && value.is_string()) {
      out.policy_mode = value.get<std::string>();
    } else {
      return base::fail(std::string(kAdvancedFormatInvalidText));
    }
  }
  if (settings == nullptr) return base::fail(std::string(kAdvancedFormatInvalidText));
  auto read = read_settings(*settings);
  if (!read) return base::fail(std::string(kAdvancedFormatInvalidText));
  out.settings = std::move(*read);
  return out;
}

// Older documents may repeat a key (the last one counts) and may hold a key that no longer exists.
base::Result<Stored> parse_bare_document(Json doc, const std::filesystem::path& document) {
  if (doc.is_object()) doc.erase(std::string(kLegacyRemovedKey));
  auto settings = read_settings(doc);
  if (!settings) return base::fail(std::string(kAdvancedFormatInvalidText));
  return Stored{std::move(*settings), marker_exists(defaults_marker_path(document)),
                read_marker(policy_mode_marker_path(document))};
}

// The stored record; nothing before the first save.
base::Result<std::optional<Stored>> read_stored(const std::filesystem::path& document) {
  auto text = storage::read_private_cache(document);
  if (!text) {
    if (storage::is_missing(text.error())) return std::optional<Stored>();
    return std::unexpected(std::move(text).error());
  }
  if (text->size() > kMaxAdvancedFileBytes) return base::fail(std::string(kAdvancedTooLargeText));
  Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::fail(std::string(kAdvancedFormatInvalidText));
  if (doc.is_object() && doc.contains(std::string(kRecordSettingsKey))) return TRY(parse_record(doc));
  return TRY(parse_bare_document(std::move(doc), document));
}

// The document as it counts: the defaults of before the marker mapped while unmarked, validated.
base::Result<Settings> settings_in_force(Stored stored) {
  if (!stored.defaults_marked) {
    if (stored.settings.mtu == kLegacyDefaultMtu) stored.settings.mtu = Settings{}.mtu;
    if (stored.settings.stack == kLegacyDefaultStack) stored.settings.stack = Settings{}.stack;
  }
  TRY_STATUS(validate_advanced_settings(stored.settings));
  return std::move(stored.settings);
}

std::string record_text(const Settings& settings, bool defaults_marked, std::string_view policy_mode) {
  base::json::OrderedJson record = base::json::OrderedJson::object();
  record[std::string(kRecordDefaultsKey)] = defaults_marked;
  record[std::string(kRecordPolicyModeKey)] = std::string(policy_mode);
  record[std::string(kRecordSettingsKey)] = settings_record(settings);
  return base::json::dump(record);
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
  auto stored = TRY(read_stored(document));
  if (!stored) return Settings{};
  return settings_in_force(std::move(*stored));
}

base::Status check_storable(const Settings& settings, std::string_view policy_mode) {
  if (record_text(settings, true, policy_mode).size() > kMaxAdvancedFileBytes) {
    return base::fail(std::string(kAdvancedTooLargeText));
  }
  return {};
}

base::Status store_advanced_settings(const std::filesystem::path& document, const Settings& settings,
                                     std::string_view default_mode, bool mark_defaults) {
  TRY_STATUS(check_storable(settings, default_mode));
  bool defaults_marked = mark_defaults;
  if (!defaults_marked) {
    // A route-mode change keeps whatever marking the stored document had.
    auto stored = read_stored(document);
    defaults_marked = stored && *stored ? (*stored)->defaults_marked : marker_exists(defaults_marker_path(document));
  }
  return storage::write_private_cache(document, record_text(settings, defaults_marked, default_mode));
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
  auto stored = TRY(read_stored(document));
  Settings settings;
  std::optional<std::string> marker;
  if (stored) {
    marker = stored->policy_mode;
    settings = TRY(settings_in_force(std::move(*stored)));
  } else {
    marker = read_marker(policy_mode_marker_path(document));
  }
  auto current = policy.current();
  if (!current) return settings;
  settings.route_mode = effective_route_mode(settings.route_mode, *current, marker);
  return settings;
}

}  // namespace settings
