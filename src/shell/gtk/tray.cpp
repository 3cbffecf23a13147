#include "shell/gtk/tray.hpp"

#include "config/config.hpp"

#include <cairo.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>
#include <string>

namespace corvane::shell {

namespace {

constexpr const char* kIconName = "corvane-tray";

// The one-colour glyph: two mirrored triangular outlines, thick strokes, their
// tips meeting at the centre and their outer sides along the left and right
// edges, symmetric about both axes. Black; only the alpha varies.
Status write_icon(const std::string& path) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_set_line_width(cr, 3.5);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (double side : {1.0, -1.0}) {
        double outer = side > 0 ? 2.5 : 29.5;
        cairo_move_to(cr, outer, 3);
        cairo_line_to(cr, outer, 29);
        cairo_line_to(cr, 16 - side * 1.0, 16);
        cairo_close_path(cr);
        cairo_stroke(cr);
    }
    cairo_destroy(cr);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, 32, 32);
    cairo_surface_destroy(surface);
    if (!pixbuf) return fail("the tray icon could not be drawn");
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        auto message = std::string(error->message);
        g_error_free(error);
        return failf("the tray icon could not be written: {}", message);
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

struct Tray {
    AppIndicator* indicator = nullptr;
    std::function<void(std::string_view)> on_item;
};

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

Status setup_tray(std::function<void(std::string_view)> on_item) {
    // Kept for the life of the process.
    static Tray* tray = nullptr;
    if (tray) return {};
    auto made = std::make_unique<Tray>();
    made->on_item = std::move(on_item);

    GtkWidget* menu = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item(made.get(), "open", "Open Corvane"));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item(made.get(), "exit", "Exit Corvane"));
    gtk_widget_show_all(menu);

    auto dir = icon_directory();
    auto icon = dir + "/" + kIconName + ".png";
    TRY_STATUS(write_icon(icon));

    // Without a session bus no tray host can be reached (and the indicator
    // library does not cope): an XEmbed icon is all a desktop could show.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_object_unref(bus);
    } else {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkStatusIcon* status = gtk_status_icon_new_from_file(icon.c_str());
        gtk_status_icon_set_tooltip_text(status, std::string(config::kProductName).c_str());
        auto popup =
            +[](GtkStatusIcon*, guint, guint, gpointer menu) { gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr); };
        g_signal_connect(status, "popup-menu", G_CALLBACK(popup), menu);
        G_GNUC_END_IGNORE_DEPRECATIONS
        tray = made.release();
        return {};
    }
    made->indicator =
        app_indicator_new_with_path("corvane", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (!made->indicator) {
        gtk_widget_destroy(menu);
        return fail("the tray item could not be created");
    }
    app_indicator_set_title(made->indicator, std::string(config::kProductName).c_str());
    app_indicator_set_menu(made->indicator, GTK_MENU(menu));
    app_indicator_set_status(made->indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray = made.release();
    return {};
}

}  // namespace corvane::shell
