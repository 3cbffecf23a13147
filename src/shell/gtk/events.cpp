// The bridge between the pages and the native side: a page's messages to the
// commands, the native events to the pages that listen for them, and the
// main thread that both run on.

#include "base/log.hpp"
#include "model/codec/codec.hpp"
#include "permissions/linux.hpp"
#include "permissions/permissions.hpp"
#include "shell/gtk/gtk_shell.hpp"

#include <atomic>

namespace corvane::shell {

namespace {

gboolean run_closure(gpointer data) {
    (*static_cast<Closure*>(data))();
    return G_SOURCE_REMOVE;
}
void free_closure(gpointer data) { delete static_cast<Closure*>(data); }

std::string json_string(std::string_view text) { return codec::write_json(codec::JsonValue(std::string(text))); }

// The script that hands an event to a page's half of the bridge.
std::string event_script(const std::string& event, const std::string& payload) {
    std::string detail = R"({"event":)" + json_string(event) + R"(,"payload":)" + payload + "}";
    return "window.dispatchEvent(new CustomEvent('corvane:event',{detail:" + json_string(detail) + "}));";
}

}  // namespace

void on_main(Closure f) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_closure, new Closure(std::move(f)), free_closure);
}
void queued(Closure f) { g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, new Closure(std::move(f)), free_closure); }
void after(std::chrono::milliseconds delay, Closure f) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_closure, new Closure(std::move(f)),
                       free_closure);
}

Status GtkShell::emit(std::string event, std::string payload) {
    on_main([this, event = std::move(event), payload = std::move(payload)] { deliver(event, payload); });
    return {};
}

void GtkShell::mark_edge_pulse_ready() {
    log::debug("edge pulse webview is ready");
    on_main([this] { pulse_page_ready(); });
}

Status GtkShell::request_capability(std::string_view id) { return permissions::request(id); }

void GtkShell::listen(std::string_view window, std::string event, std::uint64_t handler) {
    // The remote-view window's page loads after the first frames of its
    // lease have come, and an unchanged screen sends no more: a page that
    // starts listening for frames gets the newest one.
    if (event == core::kVideoFrameEvent && last_frame_)
        queued([this, label = std::string(window), event] {
            if (auto* w = find(label); w && last_frame_)
                run_if_listening(label, *w, event, event_script(event, *last_frame_));
        });
    subscriptions_[std::string(window)][event].insert(handler);
}

void GtkShell::unlisten(std::string_view window, std::string_view event, std::uint64_t handler) {
    auto w = subscriptions_.find(window);
    if (w == subscriptions_.end()) return;
    auto e = w->second.find(event);
    if (e == w->second.end()) return;
    e->second.erase(handler);
    if (e->second.empty()) w->second.erase(e);
}

// Events go to the pages that listen for them, through the shell's own
// script world, which hands them to the page's half of the bridge.
void GtkShell::deliver(const std::string& event, const std::string& payload) {
    if (event == core::kVideoFrameEvent) last_frame_ = payload;
    if (event == core::kSnapshotEvent && !request_notes_.empty()) follow_requests(payload);
    const std::string script = event_script(event, payload);
    for (auto& [label, w] : windows_) {
        if (event == core::kSnapshotEvent && label == config::kMainLabel && !main_seen(*w)) {
            if (w->view) held_snapshot_ = script;
            continue;
        }
        run_if_listening(label, *w, event, script);
    }
}

// A hidden or minimized main window's page would only re-render what nobody
// sees: it gets the newest snapshot it missed the moment it is seen again.
bool GtkShell::main_seen(const Window& w) {
    if (!gtk_widget_get_visible(w.window)) return false;
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    return !gdk || !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

void GtkShell::main_maybe_seen(Window& w) {
    if (!main_seen(w)) return;
    // Shown again by the window manager (the task bar), not by show_main.
    open_page(w);
    if (!held_snapshot_) return;
    const std::string script = *std::exchange(held_snapshot_, std::nullopt);
    run_if_listening(w.label, w, std::string(core::kSnapshotEvent), script);
}

void GtkShell::run_if_listening(const std::string& label, Window& w, const std::string& event,
                                const std::string& script) {
    auto subs = subscriptions_.find(label);
    if (!w.view || subs == subscriptions_.end() || !subs->second.contains(event)) return;
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), kWorld, nullptr,
                                        nullptr, nullptr, nullptr);
}

void GtkShell::on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    // The reply goes back on the main thread, whichever thread answers.
    webkit_script_message_reply_ref(reply);
    // The answer's value is made in the message's own context: values of a
    // context of the program's own crashed WebKit's allocator within a few
    // thousand answers.
    auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto replied = std::make_shared<std::atomic<bool>>(false);
    Responder respond = [reply, context, replied](Answer answer) {
        if (replied->exchange(true)) return;
        on_main([reply, context, answer = std::move(answer)] {
            if (answer) {
                JSCValue* text = jsc_value_new_string(context, answer->c_str());
                webkit_script_message_reply_return_value(reply, text);
                g_object_unref(text);
            } else {
                webkit_script_message_reply_return_error_message(reply, answer.error().message().c_str());
            }
            g_object_unref(context);
            webkit_script_message_reply_unref(reply);
        });
    };
    std::string text;
    if (jsc_value_is_string(value)) {
        g_autofree char* raw = jsc_value_to_string(value);
        text = raw ? raw : "";
    }
    auto message = codec::parse_json(text);
    const auto* name = message ? message->get("name") : nullptr;
    if (!name || !name->as_string()) return respond(fail("malformed bridge message"));
    const auto* args = message->get("args");
    std::string args_text = args ? codec::write_json(*args) : "{}";
    // Only pages of the program's own origin reach the commands.
    const char* uri = webkit_web_view_get_uri(w.view);
    bool local = uri && config::is_program_uri(uri);
    route({.name = *name->as_string(), .args = args_text, .window = w.label}, local, dispatcher_, *this, respond);
}

}  // namespace corvane::shell
