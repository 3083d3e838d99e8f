#include "platform/shell/gtk_shell_impl.h"

namespace platform::shell {
namespace {

base::Result<guint> parse_accelerator_key(std::string_view text, GdkModifierType* mods) {
  guint key = 0;
  *mods = static_cast<GdkModifierType>(0);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    std::string part(text.substr(start, end - start));
    for (auto& c : part) c = static_cast<char>(g_ascii_tolower(c));
    if (part == "cmdorctrl" || part == "commandorcontrol" || part == "ctrl" || part == "control") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_CONTROL_MASK);
    } else if (part == "shift") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_SHIFT_MASK);
    } else if (part == "alt") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_MOD1_MASK);
    } else {
      key = gdk_keyval_from_name(part.c_str());
      if (key == GDK_KEY_VoidSymbol || key == 0) return base::fail("invalid accelerator");
    }
    start = end + 1;
  }
  if (key == 0) return base::fail("invalid accelerator");
  return key;
}

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(data), "corvane-impl"));
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(data), "corvane-id"));
  if (impl == nullptr || id == nullptr || impl->updating_menu) return;
  if (auto handler = impl->menu_handler) handler(id);
}

void on_tray_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->show_indicator();
}

}  // namespace

// --- tray ------------------------------------------------------------------------------------

base::Result<GtkWidget*> GtkShell::Impl::build_menu(const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (const auto& entry : entries) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::kSeparator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::kItem:
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        break;
      case MenuEntry::Kind::kCheck:
        item = gtk_check_menu_item_new_with_label(entry.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked ? TRUE : FALSE);
        break;
      case MenuEntry::Kind::kSubmenu: {
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        auto submenu = build_menu(entry.children);
        if (!submenu) {
          g_object_unref(menu);
          return submenu;
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), *submenu);
        g_object_unref(*submenu);
        break;
      }
    }
    gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
    if (!entry.accelerator.empty() && entry.kind != MenuEntry::Kind::kSeparator) {
      GdkModifierType mods;
      // An accelerator that cannot be read leaves the item without one.
      if (auto key = parse_accelerator_key(entry.accelerator, &mods)) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
        if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), *key, mods);
        // Pressed in a window, the key chooses the item as a click does (never while the item
        // is disabled: an insensitive menu item does not activate).
        if (entry.kind == MenuEntry::Kind::kItem || entry.kind == MenuEntry::Kind::kCheck)
          gtk_widget_add_accelerator(item, "activate", menu_accels, *key, mods, GTK_ACCEL_VISIBLE);
      }
    }
    if (!entry.id.empty()) {
      if (menu_items.contains(entry.id)) {
        gtk_widget_destroy(item);
        g_object_unref(menu);
        return base::fail(fmt::format("duplicate menu id `{}`", entry.id));
      }
      menu_items[entry.id] = item;
      if (entry.kind == MenuEntry::Kind::kItem || entry.kind == MenuEntry::Kind::kCheck) {
        g_object_set_data(G_OBJECT(item), "corvane-impl", this);
        g_object_set_data_full(G_OBJECT(item), "corvane-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_menu_activate), item);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

base::Result<std::string> GtkShell::Impl::write_icon(const TrayIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 || icon.width > 1024 || icon.height > 1024 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return base::fail("invalid tray icon");
  }
  std::error_code ec;
  const fs::path dir = options.runtime_dir;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  // A new file name for every icon: tray hosts cache icons by name.
  const std::string name = fmt::format("corvane-tray-{}-{}", getpid(), ++icon_serial);
  const fs::path file = dir / (name + ".png");
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               icon.width, icon.height, icon.width * 4, nullptr,
                                               nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return base::fail(gerror_text(error, "cannot write the tray icon"));
  std::lock_guard lock(icon_file_lock);
  if (icon_files_released) {
    fs::remove(file, ec);
    return base::fail("the desktop shell is ending");
  }
  if (!icon_file.empty()) fs::remove(icon_file, ec);
  icon_file = file;
  return name;
}

void GtkShell::Impl::show_indicator() {
  if (tray_menu == nullptr || ended) return;
  if (indicator != nullptr) {
    // A host that came back (a restarted panel) has forgotten the icon.
    indicator->register_with_watcher();
    return;
  }
  auto made = StatusNotifierItem::create("corvane-tray", tray_menu,
                                         TrayLook{options.runtime_dir.string(), tray_icon_name, tray_tooltip},
                                         [this] {
                                           if (menu_handler) menu_handler("");
                                         });
  // Without the session bus there is no tray to show the icon in; the client runs on without it.
  if (made) indicator = std::move(*made);
}

base::Status GtkShell::tray_create(const std::vector<MenuEntry>& menu, const TrayIcon& icon,
                                   const std::string& tooltip) {
  return impl_->sync_status([this, menu, icon, tooltip]() -> base::Status {
    if (impl_->tray_menu != nullptr) return base::fail("the tray already exists");
    impl_->tray_icon_name = TRY(impl_->write_icon(icon));
    impl_->tray_menu = TRY(impl_->build_menu(menu));
    impl_->tray_tooltip = tooltip;
    // The icon is shown through a StatusNotifier host: it is announced once a host is on the
    // session bus (now or later) and again whenever a host comes back.
    impl_->tray_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                                         G_BUS_NAME_WATCHER_FLAGS_NONE, on_tray_host_appeared,
                                         nullptr, impl_.get(), nullptr);
    return {};
  });
}

base::Status GtkShell::menu_set_text(const std::string& id, const std::string& text) {
  return impl_->sync_status([this, id, text]() -> base::Status {
    auto it = impl_->menu_items.find(id);
    if (it == impl_->menu_items.end()) return base::fail(fmt::format("menu item not found: {}", id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return {};
  });
}

base::Status GtkShell::menu_set_checked(const std::string& id, bool checked) {
  return impl_->sync_status([this, id, checked]() -> base::Status {
    auto it = impl_->menu_items.find(id);
    if (it == impl_->menu_items.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) {
      return base::fail(fmt::format("check menu item not found: {}", id));
    }
    // Setting the state activates the item in GTK; that is not a user's choice.
    impl_->updating_menu = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked ? TRUE : FALSE);
    impl_->updating_menu = false;
    return {};
  });
}

base::Status GtkShell::menu_set_enabled(const std::string& id, bool enabled) {
  return impl_->sync_status([this, id, enabled]() -> base::Status {
    auto it = impl_->menu_items.find(id);
    if (it == impl_->menu_items.end()) return base::fail(fmt::format("menu item not found: {}", id));
    gtk_widget_set_sensitive(it->second, enabled ? TRUE : FALSE);
    return {};
  });
}

base::Status GtkShell::tray_set_icon(const TrayIcon& icon) {
  return impl_->sync_status([this, icon]() -> base::Status {
    if (impl_->tray_menu == nullptr) return base::fail("the tray does not exist");
    impl_->tray_icon_name = TRY(impl_->write_icon(icon));
    if (impl_->indicator != nullptr) impl_->indicator->set_icon(impl_->options.runtime_dir.string(), impl_->tray_icon_name);
    return {};
  });
}

base::Status GtkShell::tray_set_tooltip(const std::string& tooltip) {
  return impl_->sync_status([this, tooltip]() -> base::Status {
    if (impl_->tray_menu == nullptr) return base::fail("the tray does not exist");
    impl_->tray_tooltip = tooltip;
    if (impl_->indicator != nullptr) impl_->indicator->set_title(tooltip);
    return {};
  });
}

void GtkShell::on_menu(std::function<void(const std::string& id)> handler) {
  impl_->menu_handler = std::move(handler);
}

}  // namespace platform::shell
