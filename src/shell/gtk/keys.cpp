// The keys typed into a window, filtered as the X server sends them, before
// the toolkit and the web view (shell/typed_keys.hpp): a script of the
// shell's own world tells where the page's focus is as it moves.
//
// A key is judged on its X event, before the toolkit translates it: the
// toolkit stamps each press it translates on the window (_NET_WM_USER_TIME,
// a request and the PropertyNotify back) and hands the press and its
// release to the loop one turn each, three turns of the loop a key, where a
// key stopped here costs the one read.

#include "shell/gtk/gtk_shell.hpp"

#include <gdk/gdkx.h>

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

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
TypedKeys::Key kind_of(unsigned keycode, GdkModifierType state, int group) {
    constexpr auto kCommands =
        GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_MOD4_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    guint keyval = 0;
    (void)gdk_keymap_translate_keyboard_state(keymap, keycode, state, group, &keyval, nullptr, nullptr, nullptr);
    const gunichar c = gdk_keyval_to_unicode(keyval);
    // (No modifier types a character.)
    if (!(state & kCommands) && c > 0x20 && c != 0x7f && g_unichar_isprint(c)) return TypedKeys::Key::Character;
    return gdk_x11_keymap_key_is_modifier(keymap, keycode) ? TypedKeys::Key::Modifier : TypedKeys::Key::Other;
}

gboolean on_press(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<Window*>(data)->keys.pointer_pressed(Clock{}.mono());
    return FALSE;
}

// The window whose rule filters the keys of a web view, kept on the view.
constexpr const char* kKeysOf = "corvane-typed-keys";

// A key as the X server sends it, XInput 2 or core.
struct XKey {
    bool press = false;
    unsigned keycode = 0;
    GdkModifierType state{};
    int group = 0;
    ::Window window = 0;
};

std::optional<XKey> key_of(const XEvent* x, int xi_opcode) {
    if (x->type == KeyPress || x->type == KeyRelease)
        return XKey{x->type == KeyPress, x->xkey.keycode, static_cast<GdkModifierType>(x->xkey.state),
                    XkbGroupForCoreState(static_cast<int>(x->xkey.state)), x->xkey.window};
    if (x->type != GenericEvent || x->xcookie.extension != xi_opcode || !x->xcookie.data) return std::nullopt;
    if (x->xcookie.evtype != XI_KeyPress && x->xcookie.evtype != XI_KeyRelease) return std::nullopt;
    const auto* e = static_cast<const XIDeviceEvent*>(x->xcookie.data);
    return XKey{e->evtype == XI_KeyPress, static_cast<unsigned>(e->detail), static_cast<GdkModifierType>(e->mods.effective),
                e->group.effective, e->event};
}

// The rule of the window whose web view has the focus; none: the key goes.
TypedKeys* rule_of(GdkWindow* window) {
    gpointer widget = nullptr;
    if (window) gdk_window_get_user_data(window, &widget);
    GtkWidget* top = widget ? gtk_widget_get_toplevel(GTK_WIDGET(widget)) : nullptr;
    GtkWidget* focus = top && GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
    auto* w = focus ? static_cast<Window*>(g_object_get_data(G_OBJECT(focus), kKeysOf)) : nullptr;
    return w ? &w->keys : nullptr;
}

GdkFilterReturn judge_key(GdkXEvent* xevent, GdkEvent*, gpointer opcode) {
    const auto key = key_of(static_cast<const XEvent*>(xevent), GPOINTER_TO_INT(opcode));
    if (!key) return GDK_FILTER_CONTINUE;
    TypedKeys* rule = rule_of(gdk_x11_window_lookup_for_display(gdk_display_get_default(), key->window));
    if (!rule) return GDK_FILTER_CONTINUE;
    const bool goes = key->press
                          ? rule->pass_press(Clock{}.mono(), key->keycode, kind_of(key->keycode, key->state, key->group))
                          : rule->pass_release(key->keycode);
    return goes ? GDK_FILTER_CONTINUE : GDK_FILTER_REMOVE;
}

}  // namespace

void judge_typed_keys() {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) opcode = -1;
    gdk_window_add_filter(nullptr, judge_key, GINT_TO_POINTER(opcode));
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
