/*
 * Plays the panel's side of the tray protocol on a session bus connection of its own. start()
 * connects, launches a thread that runs a GLib main loop, and waits until the bus has granted or
 * refused the watcher name. Callbacks on that thread record registered icons and the name's state
 * under mutex_ and wake waiters through changed_. The test's own thread takes an address from
 * wait_for_item() and passes it to the menu and click methods, which make blocking D-Bus calls.
 * The destructor stops the loop and joins the thread before it releases the connection.
 */
#include "platform/shell/testing/status_notifier_host.h"

#include <fmt/core.h>

namespace platform::shell::testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Limit for one D-Bus call, not for a whole operation: click() with a two-label path makes nine
// calls in turn, so a slow icon can hold it far longer than five seconds.
constexpr int kCallTimeoutMs = 5000;

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Consumes `error`: the message is copied into the text and the GError freed, so the caller's
// pointer must not be used afterwards. A null error yields `what` followed by ": failed".
std::string take_error(GError* error, const std::string& what) {
  std::string text = fmt::format("{}: {}", what, error != nullptr ? error->message : "failed");
  if (error != nullptr) g_error_free(error);
  return text;
}

// Turns one layout node (id, properties, children) into an entry and recurses for the children, so
// the root node yields the whole tree. A property that is absent, unknown or of an unexpected type
// leaves the entry's default in place.
HostMenuEntry read_entry(GVariant* node) {
  HostMenuEntry entry;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &entry.id, &properties, &children);
  GVariantIter iter;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, properties);
  // g_variant_iter_loop frees the previous value on each pass, so the body must not unref `value`.
  while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) {
    const std::string name = key;
    if (name == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      entry.label = g_variant_get_string(value, nullptr);
    } else if (name == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      entry.enabled = g_variant_get_boolean(value) != FALSE;
    } else if (name == "visible" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      entry.visible = g_variant_get_boolean(value) != FALSE;
    } else if (name == "type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      entry.separator = std::string(g_variant_get_string(value, nullptr)) == "separator";
    } else if (name == "toggle-type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      entry.checkmark = std::string(g_variant_get_string(value, nullptr)) == "checkmark";
    } else if (name == "toggle-state" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
      entry.checked = g_variant_get_int32(value) == 1;
    }
  }
  g_variant_unref(properties);
  GVariantIter child_iter;
  GVariant* child = nullptr;
  g_variant_iter_init(&child_iter, children);
  while (g_variant_iter_loop(&child_iter, "v", &child)) entry.children.push_back(read_entry(child));
  g_variant_unref(children);
  return entry;
}

void render_into(const std::vector<HostMenuEntry>& entries, int depth, std::string& out) {
  for (const auto& e : entries) {
    if (!e.visible) continue;
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    if (e.separator) {
      out += "---\n";
      continue;
    }
    // A checked, disabled "Mute" one level down becomes two blanks followed by "[x] Mute
    // (disabled)".
    if (e.checkmark) out += e.checked ? "[x] " : "[ ] ";
    out += e.label;
    if (!e.enabled) out += " (disabled)";
    out += '\n';
    render_into(e.children, depth + 1, out);
  }
}

}  // namespace

std::string render_menu(const std::vector<HostMenuEntry>& entries) {
  std::string out;
  render_into(entries, 0, out);
  return out;
}

// Static functions because GDBus takes plain C function pointers; `data` is the host given at
// registration. They run on the host's thread while tests wait on another, so shared members are
// touched under mutex_.
struct StatusNotifierHost::Callbacks {
  static void on_watcher_method(GDBusConnection* connection, const gchar* sender, const gchar*,
                                const gchar*, const gchar* method, GVariant* parameters,
                                GDBusMethodInvocation* invocation, gpointer data) {
    auto* host = static_cast<StatusNotifierHost*>(data);
    const std::string name = method;
    if (name == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // An icon names either its object path (the bus name is then the caller's) or its bus name
      // (the object path is then the protocol's default).
      TrayItemAddress item = service[0] == '/' ? TrayItemAddress{sender, service}
                                               : TrayItemAddress{service, "/StatusNotifierItem"};
      // Built before `item` is moved from. With sender :1.42, the service "/tray/a" gives
      // ":1.42/tray/a", and the service "org.demo.Tray" gives "org.demo.Tray/StatusNotifierItem".
      const std::string announced = item.bus_name + item.object_path;
      {
        std::lock_guard lock(host->mutex_);
        host->items_.push_back(std::move(item));
      }
      host->changed_.notify_all();
      g_dbus_method_invocation_return_value(invocation, nullptr);
      g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherName,
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", announced.c_str()), nullptr);
      return;
    }
    if (name == "RegisterStatusNotifierHost") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "unknown method %s", method);
  }

  static GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* property, GError**, gpointer data) {
    auto* host = static_cast<StatusNotifierHost*>(data);
    const std::string name = property;
    if (name == "RegisteredStatusNotifierItems") {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      std::lock_guard lock(host->mutex_);
      for (const auto& item : host->items_) {
        g_variant_builder_add(&builder, "s", (item.bus_name + item.object_path).c_str());
      }
      return g_variant_builder_end(&builder);
    }
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    return nullptr;
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* host = static_cast<StatusNotifierHost*>(data);
    {
      std::lock_guard lock(host->mutex_);
      host->name_owned_ = true;
    }
    host->changed_.notify_all();
  }

  // Runs when the bus refuses the name as well as when a held name is lost, so false covers both,
  // while an unset name_owned_ means no answer yet.
  static void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto* host = static_cast<StatusNotifierHost*>(data);
    {
      std::lock_guard lock(host->mutex_);
      host->name_owned_ = false;
    }
    host->changed_.notify_all();
  }
};

base::Result<std::unique_ptr<StatusNotifierHost>> StatusNotifierHost::start(
    std::chrono::milliseconds timeout) {
  std::unique_ptr<StatusNotifierHost> host(new StatusNotifierHost());
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return base::fail(take_error(error, "no session bus"));
  // A connection of its own, so its callbacks run on the host's thread and nowhere else.
  host->bus_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (host->bus_ == nullptr) return base::fail(take_error(error, "cannot reach the session bus"));
  host->context_ = g_main_context_new();
  host->loop_ = g_main_loop_new(host->context_, FALSE);
  // The context, loop and connection are set before the thread starts, so run() reads them without
  // a lock. The raw pointer stays valid because the destructor joins the thread before the object
  // goes.
  host->thread_ = std::thread([raw = host.get()] { raw->run(); });

  std::unique_lock lock(host->mutex_);
  // Waits for an answer of either kind, not for success. On the failing returns `lock` is
  // destroyed before `host`, which matters: the host's destructor joins a thread whose callbacks
  // may need this mutex.
  if (!host->changed_.wait_for(lock, timeout, [&] { return host->name_owned_.has_value(); })) {
    return base::fail("the session bus did not answer the watcher's name request");
  }
  if (!*host->name_owned_) return base::fail("another StatusNotifier watcher owns the name");
  lock.unlock();
  return host;
}

void StatusNotifierHost::run() {
  // Object and name callbacks are delivered to the context that is thread-default when they are
  // registered, so this must precede both registrations; otherwise they would go to the global
  // default context, which nothing here runs.
  g_main_context_push_thread_default(context_);
  static const GDBusInterfaceVTable vtable{
      Callbacks::on_watcher_method, Callbacks::on_watcher_property, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // The object is exported before the name is requested, so an icon that sees the name appear
  // finds an object that can answer.
  registration_ = g_dbus_connection_register_object(bus_, kWatcherPath, node->interfaces[0],
                                                    &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  // DO_NOT_QUEUE makes the bus refuse the request when another program holds the name, rather than
  // granting it later once that program leaves.
  owner_ = g_bus_own_name_on_connection(bus_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                        Callbacks::on_name_acquired, Callbacks::on_name_lost, this,
                                        nullptr);
  g_main_loop_run(loop_);
  g_bus_unown_name(owner_);
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
  // Let the unregistration's own callbacks run before the context goes.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
}

StatusNotifierHost::~StatusNotifierHost() {
  if (thread_.joinable()) {
    // The quit is queued as a source on the host's context instead of being called from here.
    // Called directly before g_main_loop_run() has begun, it would be lost and join() would wait
    // forever; queued, it runs once the loop turns.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  if (bus_ != nullptr) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_main_context_unref(context_);
}

std::optional<TrayItemAddress> StatusNotifierHost::wait_for_item(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The first item stays in the list, so repeated calls return the same icon, and a registration
  // that came before the call is found at once.
  if (!changed_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
  return items_.front();
}

base::Result<std::string> StatusNotifierHost::item_text_property(const TrayItemAddress& item,
                                                                 const std::string& name) {
  GError* error = nullptr;
  // The blocking call runs on the caller's thread while the host's thread keeps serving the
  // watcher, so an icon that queries the watcher before it answers does not deadlock. A reply that
  // is not a single variant counts as a failure.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.bus_name.c_str(), item.object_path.c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", kItemInterface, name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return base::fail(take_error(error, "cannot read " + name));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text;
  const bool textual = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                       g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH);
  if (textual) text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (!textual) return base::fail(fmt::format("{} is not a text", name));
  return text;
}

base::Result<std::string> StatusNotifierHost::menu_path(const TrayItemAddress& item) {
  return item_text_property(item, "Menu");
}

base::Result<std::vector<HostMenuEntry>> StatusNotifierHost::menu(const TrayItemAddress& item) {
  const std::string path = TRY(menu_path(item));
  GError* error = nullptr;
  // Asks for parent 0, the root, with depth -1 for all levels and an empty name list for all
  // properties. The declared reply type lets child 1 be taken below without a check; child 0 is
  // the layout's revision.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.bus_name.c_str(), path.c_str(), kMenuInterface, "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
      G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return base::fail(take_error(error, "cannot read the menu"));
  GVariant* root = g_variant_get_child_value(reply, 1);
  HostMenuEntry top = read_entry(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return top.children;
}

base::Status StatusNotifierHost::menu_event(const TrayItemAddress& item, const std::string& path,
                                            int id, const char* event) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.bus_name.c_str(), path.c_str(), kMenuInterface, "Event",
      g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return base::fail(take_error(error, fmt::format("event {} failed", event)));
  g_variant_unref(reply);
  return {};
}

base::Status StatusNotifierHost::activate(const TrayItemAddress& item) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, item.bus_name.c_str(), item.object_path.c_str(),
                                                kItemInterface, "Activate", g_variant_new("(ii)", 10, 10), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return base::fail(take_error(error, "Activate failed"));
  g_variant_unref(reply);
  return {};
}

base::Status StatusNotifierHost::open_menu(const TrayItemAddress& item) {
  const std::string path = TRY(menu_path(item));
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, item.bus_name.c_str(), path.c_str(), kMenuInterface,
                                  "AboutToShow", g_variant_new("(i)", 0), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return base::fail(take_error(error, "AboutToShow failed"));
  g_variant_unref(reply);
  // Id 0 is the root, so this announces the menu as a whole; click() sends the same event for each
  // submenu it enters.
  return menu_event(item, path, 0, "opened");
}

// Walks the tree by label, sending events as it goes. For {"View", "Zoom"} it opens the root,
// finds View among the top entries, sends "opened" with View's id, then finds Zoom among View's
// children and sends "clicked".
base::Status StatusNotifierHost::click(const TrayItemAddress& item,
                                       const std::vector<std::string>& label_path) {
  const std::string path = TRY(menu_path(item));
  const std::vector<HostMenuEntry> top = TRY(menu(item));
  TRY_STATUS(open_menu(item));
  const std::vector<HostMenuEntry>* level = &top;
  const HostMenuEntry* chosen = nullptr;
  for (std::size_t i = 0; i < label_path.size(); ++i) {
    chosen = nullptr;
    for (const auto& e : *level) {
      // There is no break, so among visible entries with the same label the last one is chosen.
      if (!e.separator && e.visible && e.label == label_path[i]) chosen = &e;
    }
    if (chosen == nullptr) return base::fail(fmt::format("no menu entry \"{}\"", label_path[i]));
    // Only what the user can reach can be clicked.
    if (!chosen->enabled) return base::fail(fmt::format("\"{}\" is disabled", label_path[i]));
    if (i + 1 < label_path.size()) {
      TRY_STATUS(menu_event(item, path, chosen->id, "opened"));
      level = &chosen->children;
    }
  }
  // Reached with an empty label path, for which the loop does not run.
  if (chosen == nullptr) return base::fail("no entry named");
  TRY_STATUS(menu_event(item, path, chosen->id, "clicked"));
  // The menu closes after a click; an item may have ended the program by then (quit does), so
  // nobody may be left to hear it.
  (void)menu_event(item, path, 0, "closed");
  return {};
}

}  // namespace platform::shell::testing
