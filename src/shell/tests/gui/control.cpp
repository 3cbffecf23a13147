// The test-only control socket of the programs that the GUI tests drive:
// scripts run in a page, snapshots of a view, the shell's services called
// directly, forced permission answers. Never linked into the real program.

#include "shell/tests/gui/control.hpp"

#include "shell/tests/gui/accept_loop.hpp"
#include "shell/tests/gui/control_client.hpp"

#include "core/ui_records.hpp"
#include "model/codec/codec.hpp"
#include "permissions/permissions.hpp"
#include "shell/gtk/gtk_shell.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#undef Status

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace corvane::shell::testing {

namespace {
std::mutex log_mutex;
}

void note(const std::string& line) {
    std::lock_guard lock(log_mutex);
    if (const char* path = std::getenv("CORVANE_TEST_LOG")) std::ofstream(path, std::ios::app) << line << std::endl;
}

namespace {

// ------------------------------------------------------------ the control socket

struct Control {
    Shell* shell;
    ForcedChecks* checks;  // none: the permissions op is refused
    AppOps app_ops;
};

void reply(GOutputStream* out, const codec::JsonValue& value) {
    auto text = codec::write_json(value) + "\n";
    g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
}

codec::JsonValue ok(codec::JsonValue value = nullptr) {
    return codec::JsonValue::Object{{"ok", true}, {"value", std::move(value)}};
}
codec::JsonValue error(std::string text) { return codec::JsonValue::Object{{"ok", false}, {"error", std::move(text)}}; }

std::string text_of(const codec::JsonValue& request, std::string_view key) {
    const auto* v = request.get(key);
    return v && v->as_string() ? *v->as_string() : std::string();
}
bool bool_of(const codec::JsonValue& request, std::string_view key) {
    const auto* v = request.get(key);
    return v && v->as_bool() && *v->as_bool();
}

struct Pending {
    GOutputStream* out;
};

// An answer that WebKit gives later, for a script or a snapshot of a view.
// WebKit drops the request of a view closed before its page began to load,
// and never calls back: the view's going then answers it. Freed once both
// the call back and the watch on the view are done.
struct Awaited {
    GOutputStream* out;
    Shell* shell;
    std::string window;
    std::string path;  // where a snapshot goes
    gulong watch = 0;
    bool answered = false;
    int holds = 2;
};

void answer(Awaited* awaited, const codec::JsonValue& value) {
    if (std::exchange(awaited->answered, true)) return;
    reply(awaited->out, value);
}

void release(Awaited* awaited) {
    if (--awaited->holds > 0) return;
    g_object_unref(awaited->out);
    delete awaited;
}

void view_went(GtkWidget* view, gpointer data) {
    auto* awaited = static_cast<Awaited*>(data);
    answer(awaited, error(std::string(gui::kWindowWent)));
    g_signal_handler_disconnect(view, std::exchange(awaited->watch, 0));
    release(awaited);
}

Awaited* await_view(WebKitWebView* view, GOutputStream* out, Shell& shell, std::string window, std::string path = {}) {
    auto* awaited = new Awaited{G_OUTPUT_STREAM(g_object_ref(out)), &shell, std::move(window), std::move(path)};
    awaited->watch = g_signal_connect(view, "destroy", G_CALLBACK(view_went), awaited);
    return awaited;
}

// WebKit called back: the view is still there (the call holds it).
Awaited* called_back(GObject* view, gpointer data) {
    auto* awaited = static_cast<Awaited*>(data);
    if (awaited->watch) {
        g_signal_handler_disconnect(view, std::exchange(awaited->watch, 0));
        release(awaited);
    }
    return awaited;
}

void snapshot_done(GObject* view, GAsyncResult* result, gpointer data) {
    auto* awaited = called_back(view, data);
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (surface && cairo_surface_write_to_png(surface, awaited->path.c_str()) == CAIRO_STATUS_SUCCESS)
        answer(awaited, ok());
    else answer(awaited, error("no snapshot"));
    if (surface) cairo_surface_destroy(surface);
    release(awaited);
}

void foreign_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* pending = static_cast<Pending*>(data);
    g_signal_handlers_disconnect_by_data(view, pending);
    reply(pending->out, ok());
    g_object_unref(pending->out);
    delete pending;
}

// Runs `then` once the view's page has loaded: at once unless it is loading
// or was opened just now for the request (its window was closed before).
struct Loading {
    std::function<void()> then;
};
void page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* loading = static_cast<Loading*>(data);
    g_signal_handlers_disconnect_by_data(view, loading);
    auto then = std::move(loading->then);
    delete loading;
    then();
}
void when_loaded(WebKitWebView* view, bool opened, std::function<void()> then) {
    if (!opened && !webkit_web_view_is_loading(view)) return then();
    g_signal_connect(view, "load-changed", G_CALLBACK(page_loaded), new Loading{std::move(then)});
}

void script_done(GObject* view, GAsyncResult* result, gpointer data) {
    auto* awaited = called_back(view, data);
    GError* failure = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &failure);
    if (!value) {
        // A script that closes its own window (a click on an answer) loses
        // its answer with the view, which WebKit tells as a bad result type.
        bool went = awaited->shell->web_view(awaited->window) != view;
        answer(awaited, error(went ? std::string(gui::kWindowWent) : failure ? failure->message : "script failed"));
        g_clear_error(&failure);
    } else {
        g_autofree char* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
        auto parsed = codec::parse_json(json ? json : "null");
        answer(awaited, parsed ? ok(*parsed) : ok());
        g_object_unref(value);
    }
    release(awaited);
}

// A page view's draws that the engine made (a handler run after its own):
// those before the view's first load ended and those after.
struct EngineDraws {
    unsigned before = 0, after = 0;
    bool loaded = false;
};
constexpr const char* kEngineDraws = "corvane-test-engine-draws";

gboolean count_engine_draw(GtkWidget*, cairo_t*, gpointer data) {
    auto* draws = static_cast<EngineDraws*>(data);
    ++(draws->loaded ? draws->after : draws->before);
    return FALSE;
}

// Watches each view from its realizing, before it can first draw.
gboolean watch_engine_draws(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    auto* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
    if (!WEBKIT_IS_WEB_VIEW(widget) || g_object_get_data(widget, kEngineDraws)) return TRUE;
    auto* draws = new EngineDraws;
    g_object_set_data_full(widget, kEngineDraws, draws, [](gpointer d) { delete static_cast<EngineDraws*>(d); });
    g_signal_connect_after(widget, "draw", G_CALLBACK(count_engine_draw), draws);
    g_signal_connect(widget, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer d) {
                         if (event == WEBKIT_LOAD_FINISHED) static_cast<EngineDraws*>(d)->loaded = true;
                     }),
                     draws);
    return TRUE;
}

// Runs one request; the answer may come later (scripts).
void handle(Control& control, const codec::JsonValue& request, GOutputStream* out) {
    auto op = text_of(request, "op");
    auto& shell = *control.shell;
    if (op == "call") {
        // A function body run in the page's world, awaited when it returns a
        // promise; a window closed gets its page again for it.
        auto window = text_of(request, "window");
        const bool opened = !shell.web_view(window);
        auto* view = static_cast<WebKitWebView*>(shell.open_page(window));
        if (!view) return reply(out, error(std::string(gui::kNoSuchWindow)));
        auto body = text_of(request, "script");
        auto* awaited = await_view(view, out, shell, std::move(window));
        when_loaded(view, opened, [view, body, awaited] {
            webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                           script_done, awaited);
        });
        return;
    }
    if (op == "moves") {
        // The pointer moves the X server has sent the program so far.
        return reply(out, ok(codec::JsonValue::from_uint(pointer_moves_from_x())));
    }
    if (op == "reads") {
        // The times the pointer was read instead.
        return reply(out, ok(codec::JsonValue::from_uint(pointer_reads())));
    }
    if (op == "engine_draws") {
        // [before its first load ended, after] for the window's view.
        auto* view = static_cast<GObject*>(shell.web_view(text_of(request, "window")));
        auto* draws = view ? static_cast<EngineDraws*>(g_object_get_data(view, kEngineDraws)) : nullptr;
        if (!draws) return reply(out, ok());
        return reply(out, ok(codec::JsonValue::Array{codec::JsonValue::from_uint(draws->before),
                                                     codec::JsonValue::from_uint(draws->after)}));
    }
    if (op == "page") {
        // Whether the window has its page now (none while no window is shown).
        return reply(out, ok(shell.web_view(text_of(request, "window")) != nullptr));
    }
    if (op == "xid") {
        auto* top = static_cast<GtkWidget*>(shell.toplevel(text_of(request, "window")));
        GdkWindow* gdk = top ? gtk_widget_get_window(top) : nullptr;
        if (!gdk) return reply(out, ok());
        return reply(out, ok(codec::JsonValue::from_uint(gdk_x11_window_get_xid(gdk))));
    }
    if (op == "snapshot") {
        // The page as the view draws it, written as PNG (kept as a test artefact).
        auto window = text_of(request, "window");
        const bool opened = !shell.web_view(window);
        auto* view = static_cast<WebKitWebView*>(shell.open_page(window));
        if (!view) return reply(out, error(std::string(gui::kNoSuchWindow)));
        auto* awaited = await_view(view, out, shell, window, text_of(request, "path"));
        when_loaded(view, opened, [view, awaited] {
            webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                         snapshot_done, awaited);
        });
        return;
    }
    if (op == "load") {
        // What a file dropped onto the page does: a load of its address.
        auto* view = static_cast<WebKitWebView*>(shell.open_page(text_of(request, "window")));
        if (!view) return reply(out, error(std::string(gui::kNoSuchWindow)));
        webkit_web_view_load_uri(view, text_of(request, "uri").c_str());
        return reply(out, ok());
    }
    if (op == "load_foreign") {
        // A document of another origin in the window, past the navigation
        // policy that keeps such documents out: what reaches the bridge then.
        auto* view = static_cast<WebKitWebView*>(shell.open_page(text_of(request, "window")));
        if (!view) return reply(out, error(std::string(gui::kNoSuchWindow)));
        if (gulong policy = g_signal_handler_find(view, G_SIGNAL_MATCH_ID,
                                                  g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr,
                                                  nullptr, nullptr))
            g_signal_handler_block(view, policy);
        // Answered once the document has loaded: a script run while it loads
        // may go with the document it was sent to.
        auto* pending = new Pending{G_OUTPUT_STREAM(g_object_ref(out))};
        g_signal_connect(view, "load-changed", G_CALLBACK(foreign_loaded), pending);
        webkit_web_view_load_html(view, "<!doctype html><title>elsewhere</title><p>elsewhere</p>",
                                  text_of(request, "origin").c_str());
        return;
    }
    if (op == "double_pulse") {
        // From another thread, so that both requests come before the main
        // thread runs the first one's show step.
        std::thread([&shell] {
            for (const char* name : {"first", "second"})
                shell.show_edge_pulse(std::string(core::kConnectionPulseEvent),
                                      fmt::format(R"({{"peerDeviceId":"b","peerName":"{}","direction":"left"}})", name),
                                      core::Direction::Left, std::chrono::milliseconds(800));
        }).join();
        return reply(out, ok());
    }
    if (op == "show_approval") shell.show_approval();
    else if (op == "hide_approval") shell.hide_approval();
    else if (op == "show_main") shell.show_main();
    else if (op == "hide_main") shell.hide_main();
    else if (op == "show_pip") shell.show_pip(bool_of(request, "fullscreen"));
    else if (op == "hide_pip") shell.hide_pip();
    else if (op == "reopen_pip") {
        // A lease that ends and a new one at once, as the core may ask.
        shell.hide_pip();
        shell.show_pip(false);
    }
    else if (op == "toggle_pip") {
        auto toggled = shell.toggle_pip_fullscreen();
        return reply(out, toggled ? ok(*toggled) : error(toggled.error().message()));
    } else if (op == "notify") shell.notify(text_of(request, "title"), text_of(request, "body"));
    else if (op == "notify_request")
        shell.notify_request(text_of(request, "request"), text_of(request, "title"), text_of(request, "body"));
    else if (op == "emit") (void)shell.emit(text_of(request, "event"), text_of(request, "payload"));
    else if (op == "pulse") {
        auto direction = codec::from_json<core::Direction>(codec::write_json(text_of(request, "direction")));
        if (!direction) return reply(out, error(direction.error().message()));
        const auto* ms = request.get("ms");
        auto shown = std::chrono::milliseconds(ms && ms->as_number() ? ms->as_number()->u : 1200);
        shell.show_edge_pulse(text_of(request, "event"), text_of(request, "payload"), *direction, shown);
    } else if (op == "clipboard_pulse") {
        auto payload = codec::from_json<core::ClipboardPulsePayload>(text_of(request, "payload"));
        if (!payload) return reply(out, error(payload.error().message()));
        shell.show_clipboard_pulse(*payload);
    } else if (op == "permissions") {
        if (!control.checks) return reply(out, error("this program's permission checks are real"));
        auto& checks = *control.checks;
        checks.capture_ok = !request.get("capture") || bool_of(request, "capture");
        checks.control_ok = !request.get("control") || bool_of(request, "control");
        checks.screen_ok = !request.get("screen") || bool_of(request, "screen");
        const auto* network = request.get("network");
        checks.network = network && network->as_number() ? static_cast<std::uint8_t>(network->as_number()->u)
                                                         : std::uint8_t{permissions::kVerified};
        permissions::RECHECK.store(true);
    } else if (op == "ready") return reply(out, ok(permissions::READY.load()));
    else if (op == "text_scale") {
        // The desktop changing its text size, as its settings daemon tells GTK.
        const auto* dpi = request.get("dpi");
        g_object_set(gtk_settings_get_default(), "gtk-xft-dpi",
                     static_cast<gint>(dpi && dpi->as_number() ? dpi->as_number()->u : 96 * 1024), nullptr);
    }
    else if (!control.app_ops || !control.app_ops(op, request)) return reply(out, error("unknown op " + op));
    reply(out, ok());
}

void read_line(GDataInputStream* in, Control* control);

void line_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* control = static_cast<Control*>(data);
    auto* in = G_DATA_INPUT_STREAM(source);
    gsize length = 0;
    g_autofree char* line = g_data_input_stream_read_line_finish_utf8(in, result, &length, nullptr);
    auto* connection = static_cast<GSocketConnection*>(g_object_get_data(G_OBJECT(in), "connection"));
    if (!line) {
        g_object_unref(in);
        g_object_unref(connection);
        return;
    }
    auto request = codec::parse_json(line);
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    if (!request) reply(out, error("bad request"));
    else handle(*control, *request, out);
    read_line(in, control);
}

void read_line(GDataInputStream* in, Control* control) {
    g_data_input_stream_read_line_async(in, G_PRIORITY_DEFAULT, nullptr, line_read, control);
}

// Takes the connection's reference.
void serve(GSocketConnection* connection, Control* control) {
    GDataInputStream* in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    g_object_set_data(G_OBJECT(in), "connection", connection);
    read_line(in, control);
}

}  // namespace

void start_control(Shell& shell, ForcedChecks* checks, AppOps app_ops) {
    const char* path = std::getenv("CORVANE_TEST_CONTROL");
    if (!path) return;
    auto* control = new Control{&shell, checks, std::move(app_ops)};
    g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, watch_engine_draws, nullptr, nullptr);
    GSocketListener* listener = g_socket_listener_new();
    GSocketAddress* address = g_unix_socket_address_new(path);
    GError* failure = nullptr;
    if (!g_socket_listener_add_address(listener, address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                       nullptr, &failure)) {
        std::fprintf(stderr, "control socket: %s\n", failure->message);
        std::exit(2);
    }
    g_object_unref(address);
    start_accepting(listener, [control](GSocketConnection* connection) { serve(connection, control); });
    note("control ready");
}

}  // namespace corvane::shell::testing
