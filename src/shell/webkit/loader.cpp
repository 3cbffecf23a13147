// WebKitGTK, loaded when the first page opens rather than at start-up. It
// brings some 150 libraries (its JavaScript engine, GStreamer, speech
// synthesis, ICU): linked, the program mapped them and paid their
// relocations (35 MB RSS, 9 MB of it private) for as long as it waited in
// the tray, though a program started at login may never show a page. Each
// function the shell calls is defined here and resolved on its first call in
// the library opened then; the headers' declarations check the signatures.
// These definitions stay out of the program's dynamic symbols (the library
// is linked with --exclude-libs), so WebKit's own calls never land here.

#include "base/log.hpp"

#include <dlfcn.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

namespace {

constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";

void* webkit() {
    static void* const library = [] {
        void* opened = dlopen(kLibrary, RTLD_NOW | RTLD_GLOBAL);
        if (!opened) {
            // The package depends on it: only a broken installation gets here.
            corvane::log::error("cannot load {}: {}", kLibrary, dlerror());
            corvane::log::finish();
            std::abort();
        }
        return opened;
    }();
    return library;
}

// Searched in the library and in what it loaded (its JavaScript engine and
// libsoup).
template <typename F>
F resolve(const char* name) {
    void* found = dlsym(webkit(), name);
    if (!found) {
        corvane::log::error("{} has no {}", kLibrary, name);
        corvane::log::finish();
        std::abort();
    }
    return reinterpret_cast<F>(found);
}

}  // namespace

#define CORVANE_FORWARD(ret, name, params, args)                  \
    ret name params {                                             \
        static const auto real = resolve<decltype(&name)>(#name); \
        return real args;                                         \
    }

CORVANE_FORWARD(GType, jsc_context_get_type, (), ())
CORVANE_FORWARD(JSCContext*, jsc_value_get_context, (JSCValue * value), (value))
CORVANE_FORWARD(gboolean, jsc_value_is_string, (JSCValue * value), (value))
CORVANE_FORWARD(gboolean, jsc_value_is_undefined, (JSCValue * value), (value))
CORVANE_FORWARD(JSCValue*, jsc_value_new_string, (JSCContext * context, const char* string), (context, string))
CORVANE_FORWARD(gboolean, jsc_value_to_boolean, (JSCValue * value), (value))
CORVANE_FORWARD(char*, jsc_value_to_json, (JSCValue * value, guint indent), (value, indent))
CORVANE_FORWARD(char*, jsc_value_to_string, (JSCValue * value), (value))
CORVANE_FORWARD(void, soup_message_headers_append, (SoupMessageHeaders * hdrs, const char* name, const char* value),
                (hdrs, name, value))
CORVANE_FORWARD(SoupMessageHeaders*, soup_message_headers_new, (SoupMessageHeadersType type), (type))
CORVANE_FORWARD(JSCValue*, webkit_javascript_result_get_js_value, (WebKitJavascriptResult * js_result), (js_result))
CORVANE_FORWARD(WebKitURIRequest*, webkit_navigation_action_get_request, (WebKitNavigationAction * navigation),
                (navigation))
CORVANE_FORWARD(WebKitNavigationAction*, webkit_navigation_policy_decision_get_navigation_action,
                (WebKitNavigationPolicyDecision * decision), (decision))
CORVANE_FORWARD(GType, webkit_navigation_policy_decision_get_type, (), ())
CORVANE_FORWARD(void, webkit_policy_decision_ignore, (WebKitPolicyDecision * decision), (decision))
CORVANE_FORWARD(void, webkit_script_dialog_close, (WebKitScriptDialog * dialog), (dialog))
CORVANE_FORWARD(void, webkit_script_dialog_confirm_set_confirmed, (WebKitScriptDialog * dialog, gboolean confirmed),
                (dialog, confirmed))
CORVANE_FORWARD(WebKitScriptDialogType, webkit_script_dialog_get_dialog_type, (WebKitScriptDialog * dialog), (dialog))
CORVANE_FORWARD(const gchar*, webkit_script_dialog_get_message, (WebKitScriptDialog * dialog), (dialog))
CORVANE_FORWARD(WebKitScriptDialog*, webkit_script_dialog_ref, (WebKitScriptDialog * dialog), (dialog))
CORVANE_FORWARD(void, webkit_script_dialog_unref, (WebKitScriptDialog * dialog), (dialog))
CORVANE_FORWARD(WebKitScriptMessageReply*, webkit_script_message_reply_ref,
                (WebKitScriptMessageReply * script_message_reply), (script_message_reply))
CORVANE_FORWARD(void, webkit_script_message_reply_return_error_message,
                (WebKitScriptMessageReply * script_message_reply, const char* error_message),
                (script_message_reply, error_message))
CORVANE_FORWARD(void, webkit_script_message_reply_return_value,
                (WebKitScriptMessageReply * script_message_reply, JSCValue* reply_value),
                (script_message_reply, reply_value))
CORVANE_FORWARD(void, webkit_script_message_reply_unref, (WebKitScriptMessageReply * script_message_reply),
                (script_message_reply))
CORVANE_FORWARD(void, webkit_security_manager_register_uri_scheme_as_cors_enabled,
                (WebKitSecurityManager * security_manager, const gchar* scheme), (security_manager, scheme))
CORVANE_FORWARD(void, webkit_security_manager_register_uri_scheme_as_secure,
                (WebKitSecurityManager * security_manager, const gchar* scheme), (security_manager, scheme))
CORVANE_FORWARD(void, webkit_settings_set_enable_developer_extras, (WebKitSettings * settings, gboolean enabled),
                (settings, enabled))
CORVANE_FORWARD(void, webkit_settings_set_hardware_acceleration_policy,
                (WebKitSettings * settings, WebKitHardwareAccelerationPolicy policy), (settings, policy))
CORVANE_FORWARD(void, webkit_settings_set_javascript_can_open_windows_automatically,
                (WebKitSettings * settings, gboolean enabled), (settings, enabled))
CORVANE_FORWARD(const gchar*, webkit_uri_request_get_uri, (WebKitURIRequest * request), (request))
CORVANE_FORWARD(void, webkit_uri_scheme_request_finish_error, (WebKitURISchemeRequest * request, GError* error),
                (request, error))
CORVANE_FORWARD(void, webkit_uri_scheme_request_finish_with_response,
                (WebKitURISchemeRequest * request, WebKitURISchemeResponse* response), (request, response))
CORVANE_FORWARD(const gchar*, webkit_uri_scheme_request_get_path, (WebKitURISchemeRequest * request), (request))
CORVANE_FORWARD(const gchar*, webkit_uri_scheme_request_get_uri, (WebKitURISchemeRequest * request), (request))
CORVANE_FORWARD(WebKitURISchemeResponse*, webkit_uri_scheme_response_new,
                (GInputStream * input_stream, gint64 stream_length), (input_stream, stream_length))
CORVANE_FORWARD(void, webkit_uri_scheme_response_set_content_type,
                (WebKitURISchemeResponse * response, const gchar* content_type), (response, content_type))
CORVANE_FORWARD(void, webkit_uri_scheme_response_set_http_headers,
                (WebKitURISchemeResponse * response, SoupMessageHeaders* headers), (response, headers))
CORVANE_FORWARD(void, webkit_uri_scheme_response_set_status,
                (WebKitURISchemeResponse * response, guint status_code, const gchar* reason_phrase),
                (response, status_code, reason_phrase))
CORVANE_FORWARD(void, webkit_user_content_manager_add_script,
                (WebKitUserContentManager * manager, WebKitUserScript* script), (manager, script))
CORVANE_FORWARD(WebKitUserContentManager*, webkit_user_content_manager_new, (), ())
CORVANE_FORWARD(gboolean, webkit_user_content_manager_register_script_message_handler_in_world,
                (WebKitUserContentManager * manager, const gchar* name, const gchar* world_name),
                (manager, name, world_name))
CORVANE_FORWARD(gboolean, webkit_user_content_manager_register_script_message_handler_with_reply,
                (WebKitUserContentManager * manager, const char* name, const char* world_name),
                (manager, name, world_name))
CORVANE_FORWARD(WebKitUserScript*, webkit_user_script_new,
                (const gchar* source, WebKitUserContentInjectedFrames injected_frames,
                 WebKitUserScriptInjectionTime injection_time, const gchar* const* allow_list,
                 const gchar* const* block_list),
                (source, injected_frames, injection_time, allow_list, block_list))
CORVANE_FORWARD(WebKitUserScript*, webkit_user_script_new_for_world,
                (const gchar* source, WebKitUserContentInjectedFrames injected_frames,
                 WebKitUserScriptInjectionTime injection_time, const gchar* world_name, const gchar* const* allow_list,
                 const gchar* const* block_list),
                (source, injected_frames, injection_time, world_name, allow_list, block_list))
CORVANE_FORWARD(void, webkit_user_script_unref, (WebKitUserScript * user_script), (user_script))
CORVANE_FORWARD(WebKitSecurityManager*, webkit_web_context_get_security_manager, (WebKitWebContext * context),
                (context))
CORVANE_FORWARD(GType, webkit_web_context_get_type, (), ())
CORVANE_FORWARD(void, webkit_web_context_register_uri_scheme,
                (WebKitWebContext * context, const gchar* scheme, WebKitURISchemeRequestCallback callback,
                 gpointer user_data, GDestroyNotify user_data_destroy_func),
                (context, scheme, callback, user_data, user_data_destroy_func))
CORVANE_FORWARD(void, webkit_web_view_call_async_javascript_function,
                (WebKitWebView * web_view, const char* body, gssize length, GVariant* arguments, const char* world_name,
                 const char* source_uri, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data),
                (web_view, body, length, arguments, world_name, source_uri, cancellable, callback, user_data))
CORVANE_FORWARD(JSCValue*, webkit_web_view_call_async_javascript_function_finish,
                (WebKitWebView * web_view, GAsyncResult* result, GError** error), (web_view, result, error))
CORVANE_FORWARD(void, webkit_web_view_evaluate_javascript,
                (WebKitWebView * web_view, const char* script, gssize length, const char* world_name,
                 const char* source_uri, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data),
                (web_view, script, length, world_name, source_uri, cancellable, callback, user_data))
CORVANE_FORWARD(WebKitSettings*, webkit_web_view_get_settings, (WebKitWebView * web_view), (web_view))
CORVANE_FORWARD(void, webkit_web_view_get_snapshot,
                (WebKitWebView * web_view, WebKitSnapshotRegion region, WebKitSnapshotOptions options,
                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data),
                (web_view, region, options, cancellable, callback, user_data))
CORVANE_FORWARD(cairo_surface_t*, webkit_web_view_get_snapshot_finish,
                (WebKitWebView * web_view, GAsyncResult* result, GError** error), (web_view, result, error))
CORVANE_FORWARD(GType, webkit_web_view_get_type, (), ())
CORVANE_FORWARD(const gchar*, webkit_web_view_get_uri, (WebKitWebView * web_view), (web_view))
CORVANE_FORWARD(WebKitUserContentManager*, webkit_web_view_get_user_content_manager, (WebKitWebView * web_view),
                (web_view))
CORVANE_FORWARD(gboolean, webkit_web_view_is_loading, (WebKitWebView * web_view), (web_view))
CORVANE_FORWARD(void, webkit_web_view_load_html,
                (WebKitWebView * web_view, const gchar* content, const gchar* base_uri), (web_view, content, base_uri))
CORVANE_FORWARD(void, webkit_web_view_load_uri, (WebKitWebView * web_view, const gchar* uri), (web_view, uri))
CORVANE_FORWARD(void, webkit_web_view_set_background_color, (WebKitWebView * web_view, const GdkRGBA* rgba),
                (web_view, rgba))
