#include "shell/gtk/tray.hpp"

#include "base/log.hpp"
#include "config/assets.hpp"
#include "config/config.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace corvane::shell {

namespace {

constexpr const char* kIconName = "corvane-tray";

// Replaces the file at `path` with `bytes` in one step; the error is the
// system's reason.
Status write_whole(const std::string& path, std::string_view bytes) {
    const auto part = path + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        done += static_cast<std::size_t>(n);
    }
    const int failed = done < bytes.size() ? errno : 0;
    ::close(fd);
    if (failed == 0 && ::rename(part.c_str(), path.c_str()) == 0) return {};
    const int reason = failed ? failed : errno;
    ::unlink(part.c_str());
    return fail(std::strerror(reason));
}

// The icon files the program carries (installed into the hicolor theme as
// well), written where a tray host can read them however the program was
// installed: a full-colour one that reads on light and dark panels alike,
// and its symbolic variant, which desktops recolour to their panel's text.
Status write_icons(const std::string& dir) {
    for (const char* name : {"corvane-tray.svg", "corvane-tray-symbolic.svg"}) {
        auto bytes = config::embedded_file(name);
        if (bytes.empty()) return failf("the program carries no {}", name);
        auto path = dir + "/" + name;
        if (auto written = write_whole(path, bytes); !written)
            return unexpected(std::move(written).error().context(path).context("the tray icon could not be written"));
    }
    return {};
}

// The icon's directory: the user's runtime directory, else a private one in /tmp.
std::string icon_directory() {
    std::string base = g_get_user_runtime_dir();
    auto dir = base + "/corvane";
    if (g_mkdir_with_parents(dir.c_str(), 0700) == 0) return dir;
    g_autofree char* made = g_dir_make_tmp("corvane-XXXXXX", nullptr);
    return made ? std::string(made) : dir;
}

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

struct Tray {
    AppIndicator* indicator = nullptr;
    std::function<void(std::string_view)> on_item;
    std::function<void(bool)> on_host_change;
    bool host = false;
};

Tray* TRAY = nullptr;

void host_seen(bool present) {
    if (!TRAY || TRAY->host == present) return;
    TRAY->host = present;
    if (TRAY->on_host_change) TRAY->on_host_change(present);
}

// Asked once at start, so that the answer is there before anything hides
// the main window; the watch then follows the watcher's coming and going.
bool watcher_present(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

void watch_host(GDBusConnection* bus) {
    TRAY->host = watcher_present(bus);
    if (!TRAY->host) log::info("{}", kNoTrayHost);
    g_bus_watch_name_on_connection(
        bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer) { host_seen(true); },
        [](GDBusConnection*, const char*, gpointer) { host_seen(false); }, nullptr, nullptr);
}

// The indicator without the library's stand-in for a missing tray host (an
// old-style status icon, which GNOME does not show either, and which reads
// past the end of the icon theme's search path once a theme path is set):
// without a host the main window minimises instead.
GType indicator_type() {
    static GType type = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "CorvaneTrayIndicator", sizeof(AppIndicatorClass),
        [](gpointer klass, gpointer) {
            auto* indicator = static_cast<AppIndicatorClass*>(klass);
            indicator->fallback = [](AppIndicator*) -> GtkStatusIcon* { return nullptr; };
            indicator->unfallback = [](AppIndicator*, GtkStatusIcon*) {};
        },
        sizeof(AppIndicator), nullptr, GTypeFlags(0));
    return type;
}

void activate(GtkMenuItem*, gpointer data) {
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(data), "corvane-id"));
    auto* tray = static_cast<Tray*>(g_object_get_data(G_OBJECT(data), "corvane-tray"));
    if (id && tray && tray->on_item) tray->on_item(id);
}

GtkWidget* item(Tray* tray, const char* id, const char* text) {
    GtkWidget* widget = gtk_menu_item_new_with_label(text);
    g_object_set_data(G_OBJECT(widget), "corvane-id", const_cast<char*>(id));
    g_object_set_data(G_OBJECT(widget), "corvane-tray", tray);
    g_signal_connect(widget, "activate", G_CALLBACK(activate), widget);
    return widget;
}

}  // namespace

bool tray_host_present() { return TRAY && TRAY->host; }

Status setup_tray(std::function<void(std::string_view)> on_item, std::function<void(bool)> on_host_change) {
    // Kept for the life of the process.
    if (TRAY) return {};
    auto made = std::make_unique<Tray>();
    made->on_item = std::move(on_item);
    made->on_host_change = std::move(on_host_change);

    GtkWidget* menu = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item(made.get(), "open", "Open Corvane"));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item(made.get(), "exit", "Exit Corvane"));
    gtk_widget_show_all(menu);

    auto dir = icon_directory();
    auto icon = dir + "/" + kIconName + ".svg";
    TRY_STATUS(write_icons(dir));

    // Without a session bus no tray host can be reached (and the indicator
    // library does not cope): an XEmbed icon is all a desktop could show.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkStatusIcon* status = gtk_status_icon_new_from_file(icon.c_str());
        gtk_status_icon_set_tooltip_text(status, std::string(config::kProductName).c_str());
        auto popup =
            +[](GtkStatusIcon*, guint, guint, gpointer menu) { gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr); };
        g_signal_connect(status, "popup-menu", G_CALLBACK(popup), menu);
        G_GNUC_END_IGNORE_DEPRECATIONS
        TRAY = made.release();
        return {};
    }
    TRAY = made.get();
    watch_host(bus);
    g_object_unref(bus);
    made->indicator = APP_INDICATOR(g_object_new(indicator_type(), "id", "corvane", "category", "ApplicationStatus",
                                                 "icon-name", kIconName, "icon-theme-path", dir.c_str(), nullptr));
    if (!made->indicator) {
        gtk_widget_destroy(menu);
        TRAY = nullptr;
        return fail("the tray item could not be created");
    }
    app_indicator_set_title(made->indicator, std::string(config::kProductName).c_str());
    app_indicator_set_menu(made->indicator, GTK_MENU(menu));
    app_indicator_set_status(made->indicator, APP_INDICATOR_STATUS_ACTIVE);
    (void)made.release();
    return {};
}

}  // namespace corvane::shell
