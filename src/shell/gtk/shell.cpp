// The GTK 3 and WebKitGTK shell: windows, web views, the bridge, events,
// notifications, start-up and exit.

#include "shell/shell.hpp"

#include "base/log.hpp"
#include "config/acl.hpp"
#include "config/assets.hpp"
#include "config/config.hpp"
#include "model/codec/codec.hpp"
#include "permissions/linux.hpp"
#include "permissions/permissions.hpp"
#include "shell/gtk/display_lost.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/x11_monitors.hpp"
#include "shell/logging.hpp"
#include "shell/login_item.hpp"
#include "shell/placement.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <set>

namespace corvane::shell {

namespace {

std::atomic<std::uint64_t> EDGE_PULSE_GENERATION{0};
std::atomic<bool> PIP_FULLSCREEN{false};

constexpr int kCornerMargin = 22;
constexpr const char* kWorld = "corvane";
constexpr const char* kHandler = "corvane";

using Closure = std::function<void()>;

gboolean run_closure(gpointer data) {
    (*static_cast<Closure*>(data))();
    return G_SOURCE_REMOVE;
}
void free_closure(gpointer data) { delete static_cast<Closure*>(data); }

// On the main thread: at once when called there, else queued in order.
void on_main(Closure f) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_closure, new Closure(std::move(f)), free_closure);
}
// Always through the event loop's queue, on the main thread too.
void queued(Closure f) { g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, new Closure(std::move(f)), free_closure); }
void after(std::chrono::milliseconds delay, Closure f) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_closure, new Closure(std::move(f)),
                       free_closure);
}

std::string json_string(std::string_view text) { return codec::write_json(codec::JsonValue(std::string(text))); }

// The script that hands an event to a page's half of the bridge.
std::string event_script(const std::string& event, const std::string& payload) {
    std::string detail = R"({"event":)" + json_string(event) + R"(,"payload":)" + payload + "}";
    return "window.dispatchEvent(new CustomEvent('corvane:event',{detail:" + json_string(detail) + "}));";
}

std::string_view direction_name(core::Direction d) {
    static constexpr std::string_view kNames[] = {"Left",    "Right",    "Top",        "Bottom",
                                                  "TopLeft", "TopRight", "BottomLeft", "BottomRight"};
    return kNames[static_cast<std::size_t>(d)];
}

int window_scale(GtkWidget* window) { return std::max(1, gtk_widget_get_scale_factor(window)); }

// Outer position and size in physical pixels, given to GTK in its units.
void place(GtkWidget* window, const MonitorBounds& area) {
    int scale = window_scale(window);
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(area.left / scale), static_cast<int>(area.top / scale));
    auto w = static_cast<int>((area.right - area.left) / scale);
    auto h = static_cast<int>((area.bottom - area.top) / scale);
    gtk_window_set_default_size(GTK_WINDOW(window), w, h);
    gtk_window_resize(GTK_WINDOW(window), w, h);
}

void set_rgba(GtkWidget* window) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
}

// Removes window functions (GDK_FUNC_ALL with others set means "all but").
void remove_functions(GtkWidget* window, int functions) {
    if (GdkWindow* gdk = gtk_widget_get_window(window))
        gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | functions));
}

struct WindowSpec {
    std::string label;
    std::string page;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool decorated = true;
    bool transparent = false;
    bool keep_above = false;
    bool focus_on_map = true;
    bool focusable = true;
    bool skip_taskbar = false;
};

class GtkShell;

struct Window {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

class GtkShell final : public Shell, public CommandShell, public EventSubscriptions {
public:
    GtkShell(AppHost& host, const config::Context& context, bool minimized)
        : host_(host), context_(context), minimized_(minimized), dispatcher_(*this) {}

    Dispatcher& dispatcher() { return dispatcher_; }

    // ------------------------------------------------------------ Shell

    void show_main() override {
        on_main([this] {
            if (auto* w = find(config::kMainLabel)) {
                gtk_window_deiconify(GTK_WINDOW(w->window));
                gtk_widget_show(w->window);
                gtk_window_present(GTK_WINDOW(w->window));
            }
        });
    }
    void hide_main() override {
        on_main([this] {
            if (auto* w = find(config::kMainLabel)) gtk_widget_hide(w->window);
        });
    }
    void show_approval() override {
        if (!permissions::READY.load(std::memory_order_acquire)) return show_main();
        queued([this] { approval_task(); });
    }
    void hide_approval() override {
        queued([this] {
            if (auto* w = find(config::kApprovalLabel)) gtk_window_close(GTK_WINDOW(w->window));
        });
    }
    void show_pip(bool fullscreen) override {
        queued([this, fullscreen] { pip_task(fullscreen); });
    }
    void hide_pip() override {
        queued([this] {
            auto* w = find(config::kPipLabel);
            if (!w) return;
            gtk_window_unfullscreen(GTK_WINDOW(w->window));
            PIP_FULLSCREEN.store(false, std::memory_order_release);
            last_frame_.reset();
            // A destroy raises no close request.
            GtkWidget* window = w->window;
            queued([window] { gtk_widget_destroy(window); });
        });
    }
    Result<bool> toggle_pip_fullscreen() override {
        // Runs where it is called; the window requests go to the main thread.
        std::promise<Result<bool>> answer;
        auto future = answer.get_future();
        on_main([this, &answer] {
            auto* w = find(config::kPipLabel);
            if (!w) return answer.set_value(fail("Remote view is not open"));
            bool next = !PIP_FULLSCREEN.load(std::memory_order_acquire);
            gtk_window_set_keep_above(GTK_WINDOW(w->window), TRUE);
            if (next) gtk_window_fullscreen(GTK_WINDOW(w->window));
            else gtk_window_unfullscreen(GTK_WINDOW(w->window));
            PIP_FULLSCREEN.store(next, std::memory_order_release);
            answer.set_value(next);
        });
        return future.get();
    }
    void notify(std::string title, std::string body) override {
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
    void show_edge_pulse(std::string event, std::string payload, core::Direction direction,
                         std::chrono::milliseconds shown_for) override {
        auto generation = ++EDGE_PULSE_GENERATION;
        on_main([this, generation, event = std::move(event), payload = std::move(payload), direction, shown_for] {
            pulse_show_step(generation, event, payload, direction, shown_for);
        });
    }
    Status emit(std::string event, std::string payload) override {
        on_main([this, event = std::move(event), payload = std::move(payload)] { deliver(event, payload); });
        return {};
    }
    void mark_edge_pulse_ready() override { log::debug("edge pulse webview is ready"); }
    Status set_login_item(bool enabled) override { return enabled ? enable_login_item() : disable_login_item(); }
    void* web_view(std::string_view label) override {
        auto* w = find(label);
        return w ? w->view : nullptr;
    }

    // ------------------------------------------------------------ CommandShell

    Status request_capability(std::string_view id) override { return permissions::request(id); }

    // ------------------------------------------------------------ EventSubscriptions

    void listen(std::string_view window, std::string event, std::uint64_t handler) override {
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
    void unlisten(std::string_view window, std::string_view event, std::uint64_t handler) override {
        auto w = subscriptions_.find(window);
        if (w == subscriptions_.end()) return;
        auto e = w->second.find(event);
        if (e == w->second.end()) return;
        e->second.erase(handler);
        if (e->second.empty()) w->second.erase(e);
    }

    // ------------------------------------------------------------ windows

    Window* find(std::string_view label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    Window* create_window(const WindowSpec& spec);
    Status setup_clipboard_pulse();
    void make_main_not_maximizable() {
        if (auto* w = find(config::kMainLabel)) {
            gtk_widget_realize(w->window);
            remove_functions(w->window, GDK_FUNC_MAXIMIZE);
        }
    }
    void window_closed(std::string label) {
        if (auto* w = find(label)) {
            // Nothing the view still sends may reach the freed window.
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
            g_signal_handlers_disconnect_by_data(w->window, w);
        }
        subscriptions_.erase(label);
        windows_.erase(label);
    }
    bool main_close_requested() {
        if (host_.is_quitting()) return false;
        hide_main();
        return true;
    }
    void on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);

    AppHost& host() { return host_; }
    bool minimized() const { return minimized_; }

private:
    void approval_task();
    void pip_task(bool fullscreen);
    void position_corner(GtkWidget* window, bool bottom);
    void position_pulse(GtkWidget* window, std::optional<core::Direction> direction);
    void pulse_show_step(std::uint64_t generation, const std::string& event, const std::string& payload,
                         core::Direction direction, std::chrono::milliseconds shown_for);
    void deliver(const std::string& event, const std::string& payload);
    // Runs `script` in the page of window `label` when that page listens for `event`.
    void run_if_listening(const std::string& label, Window& w, const std::string& event, const std::string& script);

    AppHost& host_;
    const config::Context& context_;
    bool minimized_;
    Dispatcher dispatcher_;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    // Per window label: the events its page listens for, with listener ids.
    std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>> subscriptions_;
    std::optional<std::string> last_frame_;  // the newest remote-view frame while the view is open
};

// ------------------------------------------------------------ web views

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!config::is_program_uri(uri)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not on the program's origin");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto response = config::serve(webkit_uri_scheme_request_get_path(request), config::kOrigin);
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

WebKitWebContext* web_context() {
    static WebKitWebContext* context = [] {
        WebKitWebContext* c = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(c, std::string(config::kScheme).c_str(), serve_scheme, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(config::kScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(config::kScheme).c_str());
        return c;
    }();
    return context;
}

// Anything that would leave the program's origin is refused: links, scripts
// setting the location, a dropped file, new windows.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!uri || !config::is_program_uri(uri)) {
            log::warn("refused a navigation off the program's origin: {}", uri ? uri : "");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page's window.close() is a close request like the user's (the main
// window is then only hidden), made through the queue.
void on_page_close(WebKitWebView* view, gpointer) {
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (!GTK_IS_WINDOW(window)) return;
    g_object_ref(window);
    queued([window] {
        gtk_window_close(GTK_WINDOW(window));
        g_object_unref(window);
    });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->on_message(*w, value, reply);
    return TRUE;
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

void add_script(WebKitUserContentManager* manager, std::string_view name, const char* world) {
    auto source = std::string(config::injected_script(name));
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->label != config::kMainLabel) return FALSE;
    return w->shell->main_close_requested();
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->window_closed(w->label);  // frees w
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
    // A minimized main window is hidden instead, so that it does not linger.
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
        gtk_widget_hide(widget);
    return FALSE;
}

// A window manager that takes a hide only after the next show (a busy
// machine) erases the states the window was shown with: once managed and
// mapped, the window asks for them again.
gboolean keep_above_once_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
    return FALSE;
}

Window* GtkShell::create_window(const WindowSpec& spec) {
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = spec.label;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = window;
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorated);
    gtk_window_set_keep_above(GTK_WINDOW(window), spec.keep_above);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), spec.focus_on_map);
    gtk_window_set_accept_focus(GTK_WINDOW(window), spec.focusable);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), spec.skip_taskbar);
    if (spec.min_width > 0) {
        GdkGeometry hints{};
        hints.min_width = spec.min_width;
        hints.min_height = spec.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (spec.transparent) set_rgba(window);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    add_script(manager, "label:" + spec.label, nullptr);
    add_script(manager, "page", nullptr);
    add_script(manager, "world", kWorld);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler, kWorld);
    g_signal_connect(manager, "script-message-with-reply-received::corvane", G_CALLBACK(on_script_message), w.get());

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    w->view = view;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (spec.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(on_page_close), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w.get());
    if (spec.label == config::kMainLabel)
        g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
    if (spec.keep_above) g_signal_connect(window, "map-event", G_CALLBACK(keep_above_once_mapped), nullptr);

    webkit_web_view_load_uri(view, config::page_url(spec.page).c_str());
    auto* raw = w.get();
    windows_.emplace(spec.label, std::move(w));
    return raw;
}

// Events go to the pages that listen for them, through the shell's own
// script world, which hands them to the page's half of the bridge.
void GtkShell::deliver(const std::string& event, const std::string& payload) {
    if (event == core::kVideoFrameEvent) last_frame_ = payload;
    const std::string script = event_script(event, payload);
    for (auto& [label, w] : windows_) run_if_listening(label, *w, event, script);
}

void GtkShell::run_if_listening(const std::string& label, Window& w, const std::string& event,
                                const std::string& script) {
    auto subs = subscriptions_.find(label);
    if (subs == subscriptions_.end() || !subs->second.contains(event)) return;
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), kWorld, nullptr,
                                        nullptr, nullptr, nullptr);
}

// ------------------------------------------------------------ approval and remote view

std::optional<DisplayMonitor> primary_monitor() {
    for (const auto& m : display_monitors())
        if (m.primary) return m;
    return std::nullopt;
}

void GtkShell::position_corner(GtkWidget* window, bool bottom) {
    auto primary = primary_monitor();
    if (!primary) return;
    const auto& f = primary->frame;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    int scale = window_scale(window);
    auto at = corner_position(static_cast<std::int32_t>(f.left), static_cast<std::int32_t>(f.top),
                              static_cast<std::uint32_t>(f.right - f.left),
                              static_cast<std::uint32_t>(f.bottom - f.top), static_cast<std::uint32_t>(w * scale),
                              static_cast<std::uint32_t>(h * scale), bottom, kCornerMargin);
    gtk_window_move(GTK_WINDOW(window), at.x / scale, at.y / scale);
}

void GtkShell::approval_task() {
    if (!permissions::READY.load(std::memory_order_acquire)) return;
    if (auto* w = find(config::kApprovalLabel)) {
        gtk_widget_show(w->window);
        gtk_window_present(GTK_WINDOW(w->window));
        return;
    }
    auto* w = create_window({.label = std::string(config::kApprovalLabel),
                             .page = "index.html?window=approval",
                             .title = "Corvane connection request",
                             .width = 390,
                             .height = 292,
                             .resizable = false,
                             .decorated = false,
                             .transparent = true,
                             .keep_above = true});
    gtk_widget_realize(w->window);
    remove_functions(w->window, GDK_FUNC_MINIMIZE | GDK_FUNC_MAXIMIZE);
    position_corner(w->window, false);
    gtk_widget_show(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
}

void GtkShell::pip_task(bool fullscreen) {
    auto* w = find(config::kPipLabel);
    bool created = !w;
    if (created)
        w = create_window({.label = std::string(config::kPipLabel),
                           .page = "index.html?window=pip",
                           .title = "Corvane Remote View",
                           .width = 440,
                           .height = 278,
                           .min_width = 280,
                           .min_height = 180,
                           .decorated = false,
                           .transparent = true,
                           .keep_above = true,
                           .focus_on_map = false});
    else gtk_window_set_keep_above(GTK_WINDOW(w->window), TRUE);
    if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(w->window));
    else gtk_window_unfullscreen(GTK_WINDOW(w->window));
    PIP_FULLSCREEN.store(fullscreen, std::memory_order_release);
    if (created && !fullscreen) position_corner(w->window, true);
    gtk_widget_show(w->window);
}

// ------------------------------------------------------------ edge pulse

Status GtkShell::setup_clipboard_pulse() {
    if (find(config::kPulseLabel)) return {};
    // Without a compositor the transparent overlay would be an opaque sheet
    // over the whole monitor.
    if (!gdk_screen_is_composited(gdk_screen_get_default())) return fail("no compositing manager is running");
    auto* w = create_window({.label = std::string(config::kPulseLabel),
                             .page = "index.html?window=clipboard-pulse",
                             .title = "Corvane edge pulse",
                             .width = 640,
                             .height = 480,
                             .resizable = false,
                             .decorated = false,
                             .transparent = true,
                             .keep_above = true,
                             .focus_on_map = false,
                             .focusable = false,
                             .skip_taskbar = true});
    gtk_window_set_type_hint(GTK_WINDOW(w->window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_widget_realize(w->window);
    remove_functions(w->window, GDK_FUNC_MINIMIZE | GDK_FUNC_MAXIMIZE | GDK_FUNC_RESIZE);
    // Clicks and moves pass through: an empty input shape.
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(w->window, empty);
    cairo_region_destroy(empty);
    position_pulse(w->window, std::nullopt);
    return {};
}

void GtkShell::position_pulse(GtkWidget* window, std::optional<core::Direction> direction) {
    // Read afresh every time: displays may change between pulses.
    auto monitors = display_monitors();
    std::vector<MonitorBounds> frames;
    for (const auto& m : monitors) frames.push_back(m.frame);
    std::optional<std::size_t> chosen;
    if (direction && !frames.empty()) chosen = transfer_monitor_index(frames, *direction);
    else if (auto pointer = pointer_position()) chosen = monitor_at(frames, pointer->first, pointer->second);
    if (chosen) return place(window, monitors[*chosen].work);
    if (auto primary = primary_monitor()) place(window, primary->work);
}

void GtkShell::pulse_show_step(std::uint64_t generation, const std::string& event, const std::string& payload,
                               core::Direction direction, std::chrono::milliseconds shown_for) {
    if (EDGE_PULSE_GENERATION.load(std::memory_order_acquire) != generation) return;
    if (!find(config::kPulseLabel)) {
        if (auto made = setup_clipboard_pulse(); !made) {
            log::warn("edge pulse overlay could not be created: {:#}", made.error());
            return;
        }
    }
    auto* w = find(config::kPulseLabel);
    if (!w) return;
    position_pulse(w->window, direction);
    gtk_widget_show(w->window);
    GdkWindow* native = gtk_widget_get_window(w->window);
    if (!native) log::warn("edge pulse overlay could not be ordered onscreen: the overlay has no native window");
    else gdk_window_raise(native);
    // The emission waits behind whatever the main thread has queued meanwhile.
    queued([this, generation, event, payload, direction, shown_for] {
        if (EDGE_PULSE_GENERATION.load(std::memory_order_acquire) != generation || !find(config::kPulseLabel)) return;
        deliver(event, payload);
        log::info("edge pulse dispatched: {}, direction={}", event, direction_name(direction));
        after(shown_for, [this, generation] {
            if (EDGE_PULSE_GENERATION.load(std::memory_order_acquire) != generation) return;
            if (auto* w = find(config::kPulseLabel)) gtk_widget_hide(w->window);
        });
    });
}

// ------------------------------------------------------------ start-up and exit

struct ContextResult {
    std::optional<config::Context> context;
    std::string failure;
};

void* build_context_thread(void* data) {
    pthread_setname_np(pthread_self(), "corvane-context");
    auto* out = static_cast<ContextResult*>(data);
    auto built = config::build_context();
    if (built) out->context = std::move(*built);
    else out->failure = built.error().full();
    return nullptr;
}

// The built-in context, made on a thread of its own with an 8 MiB stack.
Result<config::Context> build_context_on_thread() {
    ContextResult result;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8u * 1024 * 1024);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, build_context_thread, &result);
    pthread_attr_destroy(&attributes);
    if (error) return failf("could not create the context thread: {}", std::strerror(error));
    pthread_join(thread, nullptr);
    if (!result.context) {
        std::fprintf(stderr, "the generated context panicked during its creation: %s\n", result.failure.c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*result.context);
}

int fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    return 101;
}

AppHost* EXIT_HOST = nullptr;

// When the X server goes away (the session ends) the loop cannot go on: end
// as a final exit would, without the display.
void final_exit_without_display() {
    if (!EXIT_HOST) return;
    EXIT_HOST->set_quitting();
    EXIT_HOST->release_all_injected();
    EXIT_HOST->shutdown_discovery();
}

gboolean on_signal(gpointer) {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

}  // namespace

void Shell::show_connection_pulse(const core::ConnectionPulsePayload& payload) {
    show_edge_pulse(std::string(core::kConnectionPulseEvent), codec::to_json(payload), payload.direction,
                    std::chrono::milliseconds(800));
}

void Shell::show_clipboard_pulse(const core::ClipboardPulsePayload& payload) {
    show_edge_pulse(std::string(core::kClipboardPulseEvent), codec::to_json(payload), payload.direction,
                    std::chrono::milliseconds(1200));
}

std::uint64_t edge_pulse_generation() { return EDGE_PULSE_GENERATION.load(std::memory_order_acquire); }

int run(int argc, char** argv, AppHost& host, const RunOptions& options) {
    if (auto logging = setup_logging(); !logging) return fatal(logging.error().full());

    auto context = build_context_on_thread();
    if (!context) return fatal(context.error().full());

    bool minimized = permissions::has_argument(argc, argv, kMinimizedFlag);
    std::unique_ptr<GtkShell> shell;

    // A second launch ends here, before it makes a core or touches anything.
    auto guard = InstanceGuard::acquire(argc, argv, [&shell](std::vector<std::string>, std::string) {
        if (shell) shell->show_main();
    });
    if (guard->role() == InstanceGuard::Role::Secondary) return 0;

    notify_init(std::string(config::kProductName).c_str());
    int gtk_argc = 1;
    char** gtk_argv = argv;
    if (!gtk_init_check(&gtk_argc, &gtk_argv)) return fatal("error while building Corvane: cannot open the display");
    if (!context->window_icon.empty()) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(context->window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                                   32 * 4, nullptr, nullptr);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }

    shell = std::make_unique<GtkShell>(host, *context, minimized);
    const auto& main = context->main_window;
    auto* main_window = shell->create_window({.label = std::string(main.label),
                                              .page = std::string(main.page),
                                              .title = std::string(main.title),
                                              .width = main.width,
                                              .height = main.height,
                                              .min_width = main.min_width,
                                              .min_height = main.min_height});
    gtk_window_set_position(GTK_WINDOW(main_window->window), GTK_WIN_POS_CENTER);
    gtk_widget_show(main_window->window);

    // The setup step.
    auto setup_failed = [](const Error& error) {
        return fatal(fmt::format("Failed to setup app: error encountered during setup hook: {}", error.message()));
    };
    auto core = host.create(*shell);
    if (!core) return setup_failed(core.error());
    shell->dispatcher().register_core(*core);
    shell->make_main_not_maximizable();
    auto* raw_shell = shell.get();
    auto tray = setup_tray([raw_shell, &host](std::string_view id) {
        if (id == "open") raw_shell->show_main();
        else if (id == "exit") {
            host.set_quitting();
            host.shutdown_discovery();
            host.set_pointer_visible(true);
            gtk_main_quit();
        }
    });
    if (!tray) return setup_failed(tray.error());
    if (auto overlay = shell->setup_clipboard_pulse(); !overlay)
        log::warn("clipboard pulse overlay is unavailable: {:#}", overlay.error());
    if (auto started = host.start(); !started) return setup_failed(started.error());
    if (permissions::has_argument(argc, argv, kRequestInputPermissionsFlag)) {
        for (std::string_view id : {"inputCapture", "inputInjection"})
            if (auto requested = permissions::request(id); !requested)
                log::warn("permission request failed for {}: {}", id, requested.error().message());
        (void)shell->emit(std::string(core::kSnapshotEvent), host.snapshot_json());
    }
    if (host.run_at_startup() && !std::getenv("CORVANE_DISABLE_AUTOSTART"))
        if (auto enabled = enable_login_item(); !enabled)
            log::warn("could not enable autostart: {}", enabled.error().message());
    if (permissions::READY.load(std::memory_order_acquire) && (minimized || host.launch_minimized()))
        shell->hide_main();

    // SIGTERM, SIGINT and the end of the session end the program as the
    // tray's exit does, and never leave input held.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_signal, nullptr);
    EXIT_HOST = &host;
    on_display_lost(final_exit_without_display);

    if (options.on_resident) options.on_resident(*shell);
    gtk_main();

    // The final exit.
    host.set_quitting();
    host.release_all_injected();
    host.shutdown_discovery();
    host.set_pointer_visible(true);
    if (options.on_final_exit) options.on_final_exit();
    std::fflush(stdout);
    return 0;
}

}  // namespace corvane::shell
