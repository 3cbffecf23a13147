// The keys typed into a window, filtered as the X server sends them, before
// the toolkit and the web view (shell/typed_keys.hpp): a script of the
// shell's own world tells where the page's focus is as it moves.

#include "shell/gtk/gtk_shell.hpp"

namespace corvane::shell {

namespace {

constexpr const char* kKeysHandler = "corvaneKeys";

// Whether the focused element takes typed text, told whenever that changes,
// and after each press of the pointer or a key the page gets, once what the
// press does is done (the shell waits for that answer). After a focusout the
// focus has moved on only once the event is done. A focused element taken
// out of the document loses the focus with no event: a key that reaches the
// page looks again.
constexpr const char* kFocusScript = R"((() => {
  const handler = window.webkit.messageHandlers.corvaneKeys;
  const notText = ["button", "checkbox", "radio", "submit", "reset", "image", "file", "color", "range", "hidden"];
  const takesText = (e) => !!e && (e.isContentEditable || e.localName === "textarea" || e.localName === "select" ||
    (e.localName === "input" && !notText.includes(e.type)));
  let told = null;
  const tell = (always) => {
    const now = takesText(document.activeElement);
    if (always === true || now !== told) handler.postMessage((told = now));
  };
  const answer = () => setTimeout(() => tell(true));
  addEventListener("focusin", tell, true);
  addEventListener("keydown", answer, true);
  addEventListener("pointerdown", answer, true);
  addEventListener("focusout", () => setTimeout(tell), true);
  addEventListener("DOMContentLoaded", tell);
})();)";

void on_focus_told(WebKitUserContentManager*, WebKitJavascriptResult* told, gpointer data) {
    static_cast<Window*>(data)->keys.page_takes_text(jsc_value_to_boolean(webkit_javascript_result_get_js_value(told)));
}

// What a key is to the rule: a character typed with nothing but Shift (or
// AltGr) held, not a space; a modifier alone; or another key.
TypedKeys::Key kind_of(const GdkEventKey* key) {
    constexpr auto kCommands =
        GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_MOD4_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK;
    if (key->is_modifier) return TypedKeys::Key::Modifier;
    const gunichar c = gdk_keyval_to_unicode(key->keyval);
    const bool plain = !(key->state & kCommands) && c > 0x20 && c != 0x7f && g_unichar_isprint(c);
    return plain ? TypedKeys::Key::Character : TypedKeys::Key::Other;
}

gboolean on_press(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<Window*>(data)->keys.pointer_pressed(Clock{}.mono());
    return FALSE;
}

// The window whose rule filters the keys of a web view, kept on the view.
constexpr const char* kKeysOf = "corvane-typed-keys";

}  // namespace

bool typed_key_goes(GdkEventKey* key) {
    GtkWidget* target = gtk_get_event_widget(reinterpret_cast<GdkEvent*>(key));
    GtkWidget* top = target ? gtk_widget_get_toplevel(target) : nullptr;
    GtkWidget* focus = top && GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
    auto* w = focus ? static_cast<Window*>(g_object_get_data(G_OBJECT(focus), kKeysOf)) : nullptr;
    if (!w) return true;
    return key->type == GDK_KEY_PRESS ? w->keys.pass_press(Clock{}.mono(), key->hardware_keycode, kind_of(key))
                                      : w->keys.pass_release(key->hardware_keycode);
}

void filter_typed_keys(Window& w, WebKitWebView* view) {
    w.keys = {};
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script =
        webkit_user_script_new_for_world(kFocusScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_in_world(manager, kKeysHandler, kWorld);
    g_signal_connect(manager, "script-message-received::corvaneKeys", G_CALLBACK(on_focus_told), &w);
    g_object_set_data(G_OBJECT(view), kKeysOf, &w);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), &w);
}

}  // namespace corvane::shell
