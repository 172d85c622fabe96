/*
 * Shows one Menu tree in two forms, a GMenu for the menu bar and GTK widgets for the tray, and
 * sends desktop notifications. A menu-bar entry triggers one shared application action with its id
 * as the target, while a tray entry keeps its id on the widget and passes it to the
 * tray_menu_event hook. Most methods hand their work to on_main, but create_tray works on the
 * calling thread. The tray setters do nothing while indicator_ is null, so create_tray has to
 * succeed before they take effect.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <libnotify/notify.h>

#include "core/app_config.hpp"
#include "core/logging.hpp"
#include "shell/gtk/gtk_support.hpp"
#include "shell/gtk/main_thread.hpp"

namespace shell::gtk {

namespace {

// A tray icon shows only where a status-notifier host runs: it registers with the watcher on the session bus.
ShellResult<void> status_notifier_host() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return std::unexpected("no session bus: " + error_text(error));
    // Reads one property and blocks the calling thread for at most 3000 ms. The no-auto-start flag
    // keeps the question from launching a watcher, and GLib fails the call if the reply is not of
    // type "(v)".
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &error);
    // The session bus connection is shared within the process; this drops only the reference taken
    // above.
    g_object_unref(bus);
    if (reply == nullptr) return std::unexpected("no status-notifier watcher: " + error_text(error));
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // A variant can hold any type, so the type is tested before the boolean is read.
    const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    if (!registered) return std::unexpected(std::string("no status-notifier host is registered"));
    return {};
}

// Menu-bar entries as a GMenu: separators start a new section.
GMenu* menu_model(const Menu& menu) {
    // The entries A, separator, B give two sections, one with A and one with B. The caller owns
    // the returned model.
    GMenu* out = g_menu_new();
    GMenu* section = g_menu_new();
    const auto close_section = [&] {
        // Empty sections are left out, so leading, trailing or doubled separators add no empty
        // group.
        if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(out, nullptr, G_MENU_MODEL(section));
        // The outer menu holds its own reference to an appended section, so this one can go before
        // a fresh section is started.
        g_object_unref(section);
        section = g_menu_new();
    };
    for (const auto& entry : menu) {
        if (entry.kind == MenuItem::Kind::Separator) {
            close_section();
        } else if (entry.kind == MenuItem::Kind::Submenu) {
            GMenu* inner = menu_model(entry.entries);
            g_menu_append_submenu(section, entry.text.c_str(), G_MENU_MODEL(inner));
            g_object_unref(inner);
        } else {
            GMenuItem* item = g_menu_item_new(entry.text.c_str(), nullptr);
            // The "app." prefix selects the application's own actions. The item takes over the
            // target's floating reference, so nothing is released here.
            g_menu_item_set_action_and_target_value(item, (std::string("app.") + menu_action).c_str(),
                                                    g_variant_new_string(entry.id.c_str()));
            if (!entry.accelerator.empty()) g_menu_item_set_attribute(item, "accel", "s", entry.accelerator.c_str());
            g_menu_append_item(section, item);
            g_object_unref(item);
        }
    }
    close_section();
    // close_section always leaves a new, empty section behind; this releases the last one.
    g_object_unref(section);
    return out;
}

void bind_accelerators(GtkApplication* application, const Menu& menu) {
    for (const auto& entry : menu) {
        if (entry.kind == MenuItem::Kind::Submenu) bind_accelerators(application, entry.entries);
        // Submenus were already walked by the line above; they and separators have no key of their
        // own.
        if (entry.kind != MenuItem::Kind::Item || entry.accelerator.empty()) continue;
        // Printing the name does not take over the target, so its floating reference is claimed
        // here and released afterwards.
        GVariant* target = g_variant_ref_sink(g_variant_new_string(entry.id.c_str()));
        // All entries share one action, so the key is bound to the name together with its target.
        // For the id "save" the detailed name ends in "::save".
        OwnedText detailed(g_action_print_detailed_name((std::string("app.") + menu_action).c_str(), target));
        g_variant_unref(target);
        // GTK expects a list closed by null and replaces the keys set earlier for the same
        // detailed name.
        const char* accelerators[] = {entry.accelerator.c_str(), nullptr};
        gtk_application_set_accels_for_action(application, detailed.get(), accelerators);
    }
}

}  // namespace

void GtkShell::notify(std::string title, std::string body) {
    on_main([title = std::move(title), body = std::move(body)]() {
        if (!notify_is_initted()) {
            logging::warn(target, "Notification not shown: notifications are not available");
            return;
        }
        NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
        GError* error = nullptr;
        // A failed notification is only logged; the caller has already moved on and gets no
        // result.
        if (!notify_notification_show(notification, &error))
            logging::warn(target, "Notification not shown: {}", error_text(error));
        g_object_unref(notification);
    });
}

ShellResult<void> GtkShell::set_app_menu(Menu menu) {
    on_main([this, menu = std::move(menu)]() { install_app_menu(menu); });
    // Reports success without waiting for the menu to be installed.
    return {};
}

void GtkShell::install_app_menu(const Menu& menu) {
    GMenu* model = menu_model(menu);
    if (menubar_ == nullptr) {
        // Takes over the reference from menu_model and keeps it, since later calls refill this
        // same model.
        menubar_ = model;
        gtk_application_set_menubar(application_, G_MENU_MODEL(menubar_));
    } else {
        // A window shows the model it was given and follows that model's changes, not a
        // model set later: a new language is written into the same model.
        g_menu_remove_all(menubar_);
        const int count = g_menu_model_get_n_items(G_MENU_MODEL(model));
        for (int i = 0; i < count; ++i) {
            // Copies the entry's attributes and its links to sections and submenus. Those inner
            // models are shared by reference, so they outlive the release of the outer model
            // below.
            GMenuItem* item = g_menu_item_new_from_model(G_MENU_MODEL(model), i);
            g_menu_append_item(menubar_, item);
            g_object_unref(item);
        }
        g_object_unref(model);
    }
    bind_accelerators(application_, menu);
}

ShellResult<void> GtkShell::create_tray(std::string tooltip, Menu menu) {
    // Without a host the method returns before an indicator is made.
    if (auto host = status_notifier_host(); !host) return host;
    indicator_ = app_indicator_new(std::string(app_config::identifier).c_str(),
                                   std::string(app_config::identifier).c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!icon_folder_.empty()) app_indicator_set_icon_theme_path(indicator_, icon_folder_.c_str());
    app_indicator_set_title(indicator_, tooltip.c_str());
    // An indicator needs a menu to be shown, so the menu is set before the status becomes active.
    install_tray_menu(menu);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

void GtkShell::install_tray_menu(const Menu& menu) {
    GtkWidget* open_item = nullptr;
    // A lambda cannot name itself, so it receives itself as the first argument to recurse into
    // submenus. The written return type is needed because that call comes before any return
    // statement.
    const auto build = [&](const auto& self, const Menu& entries) -> GtkWidget* {
        GtkWidget* out = gtk_menu_new();
        for (const auto& entry : entries) {
            GtkWidget* item = entry.kind == MenuItem::Kind::Separator ? gtk_separator_menu_item_new()
                                                                       : gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_widget_set_sensitive(item, entry.enabled);
            if (entry.kind == MenuItem::Kind::Submenu) {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), self(self, entry.entries));
            } else if (entry.kind == MenuItem::Kind::Item) {
                // The widget outlives the Menu it is built from, so it gets its own copy of the
                // id, freed together with the item.
                g_object_set_data_full(G_OBJECT(item), "kel-id", g_strdup(entry.id.c_str()), g_free);
                g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer shell) {
                                     const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), "kel-id"));
                                     static_cast<GtkShell*>(shell)->hooks_.tray_menu_event(id);
                                 }),
                                 this);
                // Found at any depth, because nested calls share this variable; with duplicate ids
                // the last one built is kept.
                if (entry.id == "tray-open") open_item = item;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(out), item);
        }
        return out;
    };
    GtkWidget* built = build(build, menu);
    // New GTK 3 widgets start hidden. This makes the entries visible without popping the menu up.
    gtk_widget_show_all(built);
    // The indicator takes its own reference and lets go of the previous menu, so a new menu simply
    // replaces the old one.
    app_indicator_set_menu(indicator_, GTK_MENU(built));
    // A middle click on the icon opens the window; the other clicks open the menu.
    if (open_item != nullptr) app_indicator_set_secondary_activate_target(indicator_, open_item);
}

void GtkShell::set_tray_menu(Menu menu) {
    on_main([this, menu = std::move(menu)]() {
        // Tested inside the task, so it sees the indicator as it is when the task runs, not when
        // the setter was called.
        if (indicator_ != nullptr) install_tray_menu(menu);
    });
}

void GtkShell::set_tray_tooltip(std::string text) {
    on_main([this, text = std::move(text)]() {
        // The tooltip is stored as the indicator's title, just as create_tray does.
        if (indicator_ != nullptr) app_indicator_set_title(indicator_, text.c_str());
    });
}

void GtkShell::set_tray_title(std::string text) {
    on_main([this, text = std::move(text)]() {
        // The last argument is a width guide: it shows the host how long the label may get, so the
        // panel need not shift as the text changes.
        if (indicator_ != nullptr) app_indicator_set_label(indicator_, text.c_str(), "100%");
    });
}

}  // namespace shell::gtk
