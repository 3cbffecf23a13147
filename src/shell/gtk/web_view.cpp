// The windows' web views: the program's own scheme serving the built-in
// assets, the bridge's scripts and message handler, and the policy that
// keeps every view on the program's origin.

#include "base/log.hpp"
#include "config/assets.hpp"
#include "shell/fonts.hpp"
#include "shell/gtk/gtk_shell.hpp"

#include <libsoup/soup.h>

#include <string>

namespace corvane::shell {

namespace {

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

// WebKit's memory checks are off (startup.cpp): the web process no longer
// reads all of /proc/self/smaps every 30 s, most of what an idle page cost.
WebKitWebContext* new_context() { return WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, nullptr)); }

}  // namespace

WebKitWebContext* make_web_context() {
    WebKitWebContext* c = new_context();
    webkit_web_context_register_uri_scheme(c, std::string(config::kScheme).c_str(), serve_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(config::kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(config::kScheme).c_str());
    return c;
}

namespace {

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
// window is then only hidden); the toolkit sends it through the queue.
void on_page_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->close_window(*w);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->on_message(*w, value, reply);
    return TRUE;
}

void add_source(WebKitUserContentManager* manager, const std::string& source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

void add_script(WebKitUserContentManager* manager, std::string_view name, const char* world) {
    add_source(manager, std::string(config::injected_script(name)), world);
}

// A fresh page's view is not drawn until its first load ends. Until the page
// has first laid out, its new web process holds back every frame of it; a
// draw then asks that process for one and waits, the main loop with it, up to
// 0.5 s. The engine has nothing of the page to draw yet, so what shows
// meanwhile is the same: the window's own background.
constexpr const char* kFreshView = "fresh view";

void draw_from_now_on(WebKitWebView* view) {
    g_signal_handlers_disconnect_by_data(view, const_cast<char*>(kFreshView));
    gtk_widget_queue_draw(GTK_WIDGET(view));
}

void hold_draws_until_first_load_ends(WebKitWebView* view) {
    auto* tag = const_cast<char*>(kFreshView);
    g_signal_connect(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean { return TRUE; }), tag);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) draw_from_now_on(v);
                     }),
                     tag);
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) { draw_from_now_on(v); }), tag);
}

}  // namespace

WebKitWebView* make_web_view(Window& w, WebKitWebContext* context) {
    const WindowSpec& spec = w.spec;
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    add_script(manager, "label:" + spec.label, nullptr);
    // Read anew for each page: a font installed since the last one counts.
    add_source(manager, font_families_script(installed_font_families()), nullptr);
    add_script(manager, "page", nullptr);
    add_script(manager, "world", kWorld);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler, kWorld);
    g_signal_connect(manager, "script-message-with-reply-received::corvane", G_CALLBACK(on_script_message), &w);

    // A related view takes its context from the view it is related to; a
    // window whose page it would share has none while it is closed.
    WebKitWebView* related = nullptr;
    if (!spec.shares_process_with.empty())
        if (Window* other = w.shell->find(spec.shares_process_with)) related = other->view;
    auto* view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                        "user-content-manager", manager, nullptr)
                                         : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                        "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // The pages are a few panels: painted without the GPU, in their web
    // process alone.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (spec.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(on_page_close), &w);
    g_signal_connect(view, "script-dialog", G_CALLBACK(present_page_question), nullptr);
    filter_typed_keys(w, view);
    hold_draws_until_first_load_ends(view);
    return view;
}

}  // namespace corvane::shell
