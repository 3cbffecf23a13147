// What the program says to the user outside its pages: a page's OK/Cancel
// question as the program's own dialog, and desktop notifications.

#include "shell/gtk/gtk_shell.hpp"
#include "shell/login_item.hpp"

#include "model/codec/json_value.hpp"
#include "model/time.hpp"

#include <libnotify/notify.h>

#include <algorithm>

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

namespace {

// A notification of the program's, grouped by the desktop under the program
// and opening it; null before libnotify is set up.
NotifyNotification* made_notification(const std::string& title, const std::string& body) {
    if (!notify_is_initted()) return nullptr;
    // Peer-chosen names end up here: never let them be markup.
    g_autofree char* summary = g_markup_escape_text(title.c_str(), -1);
    g_autofree char* text = g_markup_escape_text(body.c_str(), -1);
    NotifyNotification* n = notify_notification_new(summary, text, std::string(kIconName).c_str());
    notify_notification_set_hint_string(n, "desktop-entry", kDesktopEntry);
    return n;
}

void withdraw(NotifyNotification* n) {
    notify_notification_close(n, nullptr);
    g_object_unref(n);
}

// The join requests that a snapshot lists, with the time each runs out
// (microseconds of the wall clock); none when the text is no snapshot.
std::optional<std::map<std::string, gint64, std::less<>>> waiting_requests(const std::string& snapshot_json) {
    auto snapshot = codec::parse_json(snapshot_json);
    const auto* list = snapshot ? snapshot->get("pendingRequests") : nullptr;
    if (!list) return std::nullopt;
    std::map<std::string, gint64, std::less<>> out;
    if (const auto* requests = list->as_array())
        for (const auto& request : *requests) {
            const auto* id = request.get("id");
            const auto* expires = request.get("expiresAt");
            if (!id || !id->as_string()) continue;
            auto ends = expires && expires->as_string() ? parse_rfc3339(*expires->as_string()) : fail("no expiry");
            out[*id->as_string()] = ends ? ends->seconds * G_USEC_PER_SEC + ends->nanos / 1000 : 0;
        }
    return out;
}

}  // namespace

void GtkShell::notify(std::string title, std::string body) {
    on_main([title = std::move(title), body = std::move(body)] {
        if (NotifyNotification* n = made_notification(title, body)) {
            notify_notification_show(n, nullptr);
            g_object_unref(n);
        }
    });
}

void GtkShell::notify_request(std::string request_id, std::string title, std::string body) {
    on_main([this, id = std::move(request_id), title = std::move(title), body = std::move(body)] {
        NotifyNotification* n = made_notification(title, body);
        if (!n) return;
        notify_notification_show(n, nullptr);
        // The same request told again (its computer asked once more): one notification.
        if (auto it = request_notes_.find(id); it != request_notes_.end()) withdraw(it->second.note);
        request_notes_[id] = {n, 0};
        follow_requests(host_.snapshot_json());
    });
}

void GtkShell::follow_requests(const std::string& snapshot_json) {
    auto waiting = waiting_requests(snapshot_json);
    if (!waiting) return;
    const gint64 now = g_get_real_time();
    gint64 next = 0;
    for (auto it = request_notes_.begin(); it != request_notes_.end();) {
        auto listed = waiting->find(it->first);
        if (listed != waiting->end()) it->second.ends_us = listed->second;
        if (listed == waiting->end() || (it->second.ends_us && it->second.ends_us <= now)) {
            withdraw(it->second.note);
            it = request_notes_.erase(it);
            continue;
        }
        if (it->second.ends_us && (!next || it->second.ends_us < next)) next = it->second.ends_us;
        ++it;
    }
    if (request_timer_) g_source_remove(std::exchange(request_timer_, 0));
    // Nothing tells of a request that runs out: the core's snapshot, read
    // when the first one is due, drops it.
    if (!next) return;
    const auto wait_ms = static_cast<guint>(std::clamp<gint64>((next - now) / 1000 + 1, 1, 60'000));
    request_timer_ = g_timeout_add(
        wait_ms,
        [](gpointer data) -> gboolean {
            auto* shell = static_cast<GtkShell*>(data);
            shell->request_timer_ = 0;
            shell->follow_requests(shell->host_.snapshot_json());
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkShell::withdraw_request_notes() {
    if (request_timer_) g_source_remove(std::exchange(request_timer_, 0));
    for (auto& [id, note] : request_notes_) withdraw(note.note);
    request_notes_.clear();
}

GtkShell::~GtkShell() { withdraw_request_notes(); }

}  // namespace corvane::shell
