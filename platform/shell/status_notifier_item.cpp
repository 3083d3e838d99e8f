#include "platform/shell/status_notifier_item.h"

#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>
#include <unistd.h>

#include <fmt/core.h>

namespace platform::shell {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// How often, and how many times, the item asks its own menu whether it is on the bus yet.
constexpr guint kMenuProbeIntervalMs = 20;
constexpr int kMenuProbes = 500;
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

std::string take_error(GError* error, const std::string& what) {
  std::string text = error != nullptr ? fmt::format("{}: {}", what, error->message) : what;
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

struct StatusNotifierItem::Impl {
  std::string id;
  std::string bus_name;
  TrayLook look;
  std::function<void()> on_activate;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint registration = 0;
  guint owner = 0;
  bool name_owned = false;
  // The menu server exports its menu only once its own session bus lookup completes, and that
  // runs on GLib's shared task pool, so it can come after our name is granted; a host that
  // opens the menu of a freshly announced item would then find no menu. The item is announced
  // once both are there.
  bool menu_exported = false;
  int menu_probes = 0;
  GCancellable* menu_probe = nullptr;
  guint menu_probe_timer = 0;
  GtkWidget* menu = nullptr;
  DbusmenuServer* menu_server = nullptr;

  void emit(const char* signal, GVariant* args = nullptr) {
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, signal, args, nullptr);
  }
};

namespace {

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<StatusNotifierItem::Impl*>(data);
  // A left click (Activate) brings the window forward; the host opens the menu by itself for a
  // right click, and a middle click or a scroll means nothing here.
  if (g_strcmp0(method, "Activate") == 0 && impl->on_activate) impl->on_activate();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer data) {
  auto* impl = static_cast<StatusNotifierItem::Impl*>(data);
  const std::string property(name);
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(impl->id.c_str());
  if (property == "Title") return g_variant_new_string(impl->look.title.c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconName") return g_variant_new_string(impl->look.icon_name.c_str());
  if (property == "IconThemePath") return g_variant_new_string(impl->look.icon_dir.c_str());
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  if (property == "ToolTip") {
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(sa(iiay)ss)", impl->look.icon_name.c_str(), &pixmaps, impl->look.title.c_str(), "");
  }
  return nullptr;
}

const GDBusInterfaceVTable kVtable = {on_method, on_get_property, nullptr, {nullptr}};

void announce(StatusNotifierItem::Impl* impl) {
  if (!impl->name_owned || !impl->menu_exported) return;
  g_dbus_connection_call(impl->bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", impl->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, nullptr, nullptr);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* impl = static_cast<StatusNotifierItem::Impl*>(data);
  impl->name_owned = true;
  announce(impl);
}

void probe_menu(StatusNotifierItem::Impl* impl);

gboolean on_menu_probe_timer(gpointer data) {
  auto* impl = static_cast<StatusNotifierItem::Impl*>(data);
  impl->menu_probe_timer = 0;
  probe_menu(impl);
  return G_SOURCE_REMOVE;
}

void on_menu_probe(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  // Cancelled means the item is gone: `data` is not to be touched.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  auto* impl = static_cast<StatusNotifierItem::Impl*>(data);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) g_error_free(error);
  // A menu that never appears still leaves an icon to click, so the item is announced anyway.
  if (reply != nullptr || ++impl->menu_probes >= kMenuProbes) {
    impl->menu_exported = true;
    announce(impl);
    return;
  }
  impl->menu_probe_timer = g_timeout_add(kMenuProbeIntervalMs, on_menu_probe_timer, impl);
}

// Asks the menu, through the bus and under our own name, for its protocol version: the answer
// comes from the menu server once its object is exported.
void probe_menu(StatusNotifierItem::Impl* impl) {
  g_dbus_connection_call(impl->bus, g_dbus_connection_get_unique_name(impl->bus), kMenuPath,
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kMenuInterface, "Version"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, impl->menu_probe, on_menu_probe, impl);
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(std::string id, GtkWidget* menu,
                                                                             TrayLook look,
                                                                             std::function<void()> on_activate) {
  auto impl = std::make_unique<Impl>();
  impl->id = std::move(id);
  impl->look = std::move(look);
  impl->on_activate = std::move(on_activate);
  GError* error = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (impl->bus == nullptr) return base::fail(take_error(error, "no session bus for the tray"));
  impl->info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (impl->info == nullptr) {
    g_object_unref(impl->bus);
    return base::fail(take_error(error, "tray interface"));
  }
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(std::move(impl)));
  Impl& self = *item->impl_;
  self.registration = g_dbus_connection_register_object(self.bus, kItemPath, self.info->interfaces[0], &kVtable,
                                                        &self, nullptr, &error);
  if (self.registration == 0) return base::fail(take_error(error, "cannot export the tray icon"));
  self.menu = GTK_WIDGET(g_object_ref(menu));
  self.menu_server = dbusmenu_server_new(kMenuPath);
  DbusmenuMenuitem* root = dbusmenu_gtk_parse_menu_structure(menu);
  dbusmenu_server_set_root(self.menu_server, root);
  g_object_unref(root);
  self.menu_probe = g_cancellable_new();
  probe_menu(&self);
  self.bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", getpid());
  self.owner = g_bus_own_name_on_connection(self.bus, self.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                            on_name_acquired, nullptr, &self, nullptr);
  return item;
}

StatusNotifierItem::~StatusNotifierItem() {
  if (impl_->menu_probe != nullptr) {
    g_cancellable_cancel(impl_->menu_probe);
    g_object_unref(impl_->menu_probe);
  }
  if (impl_->menu_probe_timer != 0) g_source_remove(impl_->menu_probe_timer);
  if (impl_->owner != 0) g_bus_unown_name(impl_->owner);
  if (impl_->registration != 0) g_dbus_connection_unregister_object(impl_->bus, impl_->registration);
  if (impl_->menu_server != nullptr) g_object_unref(impl_->menu_server);
  if (impl_->menu != nullptr) g_object_unref(impl_->menu);
  if (impl_->info != nullptr) g_dbus_node_info_unref(impl_->info);
  if (impl_->bus != nullptr) g_object_unref(impl_->bus);
}

void StatusNotifierItem::register_with_watcher() { announce(impl_.get()); }

void StatusNotifierItem::set_icon(const std::string& icon_dir, const std::string& icon_name) {
  impl_->look.icon_dir = icon_dir;
  impl_->look.icon_name = icon_name;
  impl_->emit("NewIcon");
}

void StatusNotifierItem::set_title(const std::string& title) {
  impl_->look.title = title;
  impl_->emit("NewTitle");
  impl_->emit("NewToolTip");
}

}  // namespace platform::shell
