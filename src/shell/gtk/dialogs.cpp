// What the program says to the user outside its pages: desktop
// notifications.

#include "shell/gtk/gtk_shell.hpp"

#include <libnotify/notify.h>

namespace corvane::shell {

void GtkShell::notify(std::string title, std::string body) {
    on_main([title = std::move(title), body = std::move(body)] {
        if (!notify_is_initted()) return;
        // Peer-chosen names end up here: never let them be markup.
        g_autofree char* summary = g_markup_escape_text(title.c_str(), -1);
        g_autofree char* text = g_markup_escape_text(body.c_str(), -1);
        NotifyNotification* n = notify_notification_new(summary, text, nullptr);
        notify_notification_show(n, nullptr);
        g_object_unref(n);
    });
}

}  // namespace corvane::shell
