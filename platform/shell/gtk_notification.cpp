#include "platform/shell/gtk_shell_impl.h"

#include <libnotify/notify.h>

#include "platform/shell/bridge.h"
#include "platform/shell/notification_text.h"

namespace platform::shell {
namespace {

// What a clicked notification hands back to the window that showed it.
struct NotificationClick {
  GtkShell::Impl* impl;
  std::string label;
  json extra;
};

void on_notification_action(NotifyNotification*, char*, gpointer data) {
  auto* click = static_cast<NotificationClick*>(data);
  ShellWindow* w = click->impl->ended ? nullptr : click->impl->find(click->label);
  if (w != nullptr) (void)click->impl->deliver(*w, std::string(kNotificationActionEvent), click->extra);
}

void free_notification_click(gpointer data) { delete static_cast<NotificationClick*>(data); }

// Whether the running server reads bodies as markup; asked per notification, as the server may
// change while the program runs.
bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next) {
    if (std::string_view(static_cast<const char*>(cap->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

NotifyNotification* new_notification(const std::string& title, const std::string& body) {
  const std::string text = notification_body_for_server(body, server_reads_markup());
  return notify_notification_new(title.c_str(), text.c_str(), nullptr);
}

// The notification object must live until it is closed for its action to arrive.
void on_notification_closed(NotifyNotification* n, gpointer) { g_object_unref(n); }

}  // namespace

NotificationPermission GtkShell::notification_permission() {
  return impl_->sync<NotificationPermission>(
      [this] {
        if (!impl_->notify_ready) return NotificationPermission::kDenied;
        GList* caps = notify_get_server_caps();
        if (caps == nullptr) return NotificationPermission::kDenied;
        g_list_free_full(caps, g_free);
        return NotificationPermission::kGranted;
      },
      NotificationPermission::kDenied);
}

// What a page asking for permission is told: granted whenever the notification library started,
// whether or not a notification server answers now.
NotificationPermission GtkShell::request_notification_permission() {
  return impl_->sync<NotificationPermission>(
      [this] { return impl_->notify_ready ? NotificationPermission::kGranted : NotificationPermission::kDenied; },
      NotificationPermission::kDenied);
}

base::Status GtkShell::notify(const std::string& title, const std::string& body) {
  return impl_->sync_status([this, title, body]() -> base::Status {
    if (!impl_->notify_ready) return base::fail("notifications are not available");
    NotifyNotification* n = new_notification(title, body);
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) return base::fail(gerror_text(error, "notification failed"));
    return {};
  });
}

// A page's notification: its click goes back to the page's window.
base::Status GtkShell::notify_for_window(const std::string& title, const std::string& body,
                                         const std::string& label, const nlohmann::json& extra) {
  return impl_->sync_status([this, title, body, label, extra]() -> base::Status {
    Impl& impl = *impl_;
    if (!impl.notify_ready) return base::fail("notifications are not available");
    NotifyNotification* n = new_notification(title, body);
    notify_notification_add_action(n, "default", impl.description.identity.product_name.c_str(),
                                   on_notification_action, new NotificationClick{&impl, label, extra},
                                   free_notification_click);
    g_signal_connect(n, "closed", G_CALLBACK(on_notification_closed), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      g_object_unref(n);
      return base::fail(gerror_text(error, "notification failed"));
    }
    return {};
  });
}

}  // namespace platform::shell
