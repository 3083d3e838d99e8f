#pragma once
// Desktop notifications.
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace platform::shell {

enum class NotificationPermission { kGranted, kDenied, kPrompt };

class NotificationFacet {
 public:
  virtual ~NotificationFacet() = default;

  // Whether a notification shown now would reach the user.
  virtual NotificationPermission notification_permission() = 0;
  // What a page asking for permission is told.
  virtual NotificationPermission request_notification_permission() = 0;
  virtual base::Status notify(const std::string& title, const std::string& body) = 0;
  // A notification a page shows: clicking it sends kNotificationActionEvent with `extra` to the
  // window `label`.
  virtual base::Status notify_for_window(const std::string& title, const std::string& body,
                                         const std::string& label, const nlohmann::json& extra) = 0;
};

}  // namespace platform::shell
