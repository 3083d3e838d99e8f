#include "app/notifications.h"

#include "app/constants.h"
#include "base/json.h"
#include "base/text.h"

namespace app {

namespace {

const char* permission_name(platform::shell::NotificationPermission permission) {
  switch (permission) {
    case platform::shell::NotificationPermission::kGranted: return "granted";
    case platform::shell::NotificationPermission::kDenied: return "denied";
    case platform::shell::NotificationPermission::kPrompt: return "prompt";
  }
  return "denied";
}

bool longer_than(const std::string& text, std::size_t max_chars) {
  // The bridge hands over valid UTF-8 only; should anything else arrive it counts by bytes,
  // which can only over-count.
  return base::text::char_count(text).value_or(text.size()) > max_chars;
}

}  // namespace

NotificationState notification_state(platform::shell::NotificationFacet& shell, const NotificationSource& source) {
  std::string name = source.product_name && !source.product_name->empty() ? *source.product_name
                                                                          : source.identifier;
  return NotificationState{permission_name(shell.notification_permission()), std::move(name)};
}

nlohmann::ordered_json notification_state_json(const NotificationState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = state.status;
  out["appName"] = state.app_name;
  return out;
}

base::Status check_notification(const std::string& title, const std::string& body, const nlohmann::json& push) {
  if (base::text::trim(title).empty() || longer_than(title, kNotificationTitleMaxChars) ||
      longer_than(body, kNotificationBodyMaxChars) ||
      base::json::dump(push).size() > kNotificationPushMaxBytes) {
    return base::fail(kNotificationTooLongText);
  }
  return {};
}

base::Status notification_send(platform::shell::NotificationFacet& shell, const NotificationSource& source,
                               const std::string& title, const std::string& body, const nlohmann::json& push) {
  TRY_STATUS(check_notification(title, body, push));
  if (notification_state(shell, source).status != "granted") return base::fail(kNotificationDeniedText);
  return shell.notify(title, body);
}

base::Status notification_open_settings(platform::SystemPrograms& programs) {
  platform::ProgramRun run;
  run.args = {"ms-settings:notifications"};
  run.capture_output = false;
  run.time_limit = kOpenSettingsTimeLimit;
  auto result = TRY(programs.run("explorer.exe", run));
  if (result.exit_code != 0u) return base::fail(kOpenNotificationSettingsText);
  return {};
}

base::Status clipboard_write_text(platform::shell::Shell& shell, const std::string& text) {
  if (!shell.clipboard_write_text(text)) return base::fail(kClipboardFailedText);
  return {};
}

base::Result<bool> autostart_enabled(platform::shell::Shell& shell) { return shell.autostart_is_enabled(); }

}  // namespace app
