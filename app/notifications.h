#pragma once
// Desktop facilities a web page cannot reach: notifications, the clipboard and the start-at-login
// entry, with the limits checked before the shell sees anything.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/shell/shell.h"
#include "platform/system_programs.h"

namespace app {

inline constexpr const char* kNotificationTooLongText = "通知内容过长";
inline constexpr const char* kNotificationDeniedText = "系统通知权限未开启";
inline constexpr const char* kOpenNotificationSettingsText = "无法打开系统通知设置";
inline constexpr const char* kClipboardFailedText = "复制失败，请重试";

// Who the notifications come from: the product name, or the identifier when there is none.
struct NotificationSource {
  std::string identifier;
  std::optional<std::string> product_name;
};

struct NotificationState {
  std::string status;  // "granted", "denied" or "prompt"
  std::string app_name;
};

NotificationState notification_state(platform::shell::NotificationFacet& shell, const NotificationSource& source);
// {"status", "appName"} in that order.
nlohmann::ordered_json notification_state_json(const NotificationState& state);

// "通知内容过长" for a blank title, a title over 120 characters, a body over 4096 characters or a
// `push` whose compact JSON text is over 32768 bytes.
base::Status check_notification(const std::string& title, const std::string& body, const nlohmann::json& push);

// Checks, then shows the notification with the title and body as given.
base::Status notification_send(platform::shell::NotificationFacet& shell, const NotificationSource& source,
                               const std::string& title, const std::string& body, const nlohmann::json& push);

// Opens the system's notification settings and waits for the opener to end.
base::Status notification_open_settings(platform::SystemPrograms& programs);

// Any text, empty included; the shell's own failure text is not passed on.
base::Status clipboard_write_text(platform::shell::Shell& shell, const std::string& text);

// Whether the start-at-login entry is enabled, or the component's failure text.
base::Result<bool> autostart_enabled(platform::shell::Shell& shell);

}  // namespace app
