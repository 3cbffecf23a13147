// What the program says to the user outside its pages: a page's OK/Cancel
// question as the program's own dialog, and desktop notifications.

#include "shell/gtk/gtk_shell.hpp"
#include "shell/login_item.hpp"

#include <libnotify/notify.h>

namespace corvane::shell {

namespace {

// The installed desktop entry (corvane.desktop, without its suffix).
constexpr const char* kDesktopEntry = "corvane";

// One page question waiting for the user; the page's script waits with it.
struct Question {
    WebKitScriptDialog* dialog;
    bool answered = false;
};

void on_response(GtkDialog* box, gint response, gpointer data) {
    auto* question = static_cast<Question*>(data);
    webkit_script_dialog_confirm_set_confirmed(question->dialog, response == GTK_RESPONSE_OK);
    question->answered = true;
    gtk_widget_destroy(GTK_WIDGET(box));
}

// A box gone without an answer (its window went) is a Cancel.
void on_box_destroyed(GtkWidget*, gpointer data) {
    auto* question = static_cast<Question*>(data);
    if (!question->answered) webkit_script_dialog_confirm_set_confirmed(question->dialog, FALSE);
    webkit_script_dialog_close(question->dialog);
    webkit_script_dialog_unref(question->dialog);
    delete question;
}

}  // namespace

// WebKit's own box is titled after the page's address; this one is the
// program's, modal to the window whose page asks.
gboolean present_page_question(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* box = gtk_message_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), std::string(config::kProductName).c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    auto* question = new Question{webkit_script_dialog_ref(dialog)};
    g_signal_connect(box, "response", G_CALLBACK(on_response), question);
    g_signal_connect(box, "destroy", G_CALLBACK(on_box_destroyed), question);
    gtk_window_present(GTK_WINDOW(box));
    return TRUE;
}

void GtkShell::notify(std::string title, std::string body) {
    on_main([title = std::move(title), body = std::move(body)] {
        if (!notify_is_initted()) return;
        // Peer-chosen names end up here: never let them be markup.
        g_autofree char* summary = g_markup_escape_text(title.c_str(), -1);
        g_autofree char* text = g_markup_escape_text(body.c_str(), -1);
        NotifyNotification* n = notify_notification_new(summary, text, std::string(kIconName).c_str());
        // The desktop groups them under the program and opens it from them.
        notify_notification_set_hint_string(n, "desktop-entry", kDesktopEntry);
        notify_notification_show(n, nullptr);
        g_object_unref(n);
    });
}

}  // namespace corvane::shell
