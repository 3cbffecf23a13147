#pragma once
// The GTK shell's own parts, shared by its sources: the main-thread helpers,
// a window and its web view, and the shell object. Start-up (startup.cpp),
// the windows (windows.cpp, edge_pulse.cpp), the web views (web_view.cpp),
// the bridge and its events (events.cpp) and what the program says to the
// user (dialogs.cpp) each keep their own part of it.

#include "config/config.hpp"
#include "shell/gtk/x11_monitors.hpp"
#include "shell/typed_keys.hpp"
#include "shell/dispatcher.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {

using Closure = std::function<void()>;

// The script world of the shell's half of the bridge, and its message handler.
inline constexpr const char* kWorld = "corvane";
inline constexpr const char* kHandler = "corvane";

// On the main thread: at once when called there, else queued in order.
void on_main(Closure f);
// Always through the event loop's queue, on the main thread too.
void queued(Closure f);
void after(std::chrono::milliseconds delay, Closure f);
// From here on the toolkit sees at most ten pointer moves a second while no
// button is held, and the X server sends the moves over a page only until it
// is read instead (gtk/motion.cpp); main thread, once the toolkit is up.
void pace_pointer_moves();
// The pointer moves the X server has sent so far, and the times the pointer
// was read instead (for tests).
std::uint64_t pointer_moves_from_x();
std::uint64_t pointer_reads();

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
    // The label of a window whose web process this one's page shares (as a
    // page it opened would); none: a process of its own.
    std::string shares_process_with{};
    // The page opens only once the window is shown (a login item's launch
    // may never show it, and loads no web engine then).
    bool page_when_shown = false;
};

class GtkShell;

struct Window {
    GtkShell* shell = nullptr;
    std::string label;
    WindowSpec spec;  // what its page is made from, again after it closed
    GtkWidget* window = nullptr;
    // The page: none while no window is shown (its web process has ended).
    WebKitWebView* view = nullptr;
    TypedKeys keys;  // what of the keys its page gets
};

int window_scale(GtkWidget* window);
// The desktop's text size against the toolkit's default (gtk-xft-dpi over
// 96 dpi), by which WebKit zooms every page; 1 when the desktop sets none.
double text_scale();
std::optional<DisplayMonitor> primary_monitor();
// What the window manager may offer to do with the window (GDK_FUNC_*).
void allow_functions(GtkWidget* window, int functions);

// A page's confirm() asked as the program's own dialog (the web view's
// "script-dialog" handler).
gboolean present_page_question(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer);

// The web view of a window's page in `context`, on the program's scheme with
// the bridge's scripts and message handler, refusing anything off the
// program's origin.
WebKitWebView* make_web_view(Window& w, WebKitWebContext* context);
// Plain characters typed while the page's focus takes no text stop before
// the toolkit and the web view (shell/typed_keys.hpp); its page says where
// its focus is.
void filter_typed_keys(Window& w, WebKitWebView* view);
// From here on a key from the X server goes on to the toolkit by the rule of
// the window whose web view has the focus, and always when none has: one
// that stops is taken before the toolkit reads it (keys.cpp); main thread,
// once the toolkit is up.
void judge_typed_keys();
// The context that pages are made in: the program's scheme registered, the
// web process's memory checks spaced out.
WebKitWebContext* make_web_context();

class GtkShell final : public Shell, public CommandShell, public EventSubscriptions {
public:
    GtkShell(AppHost& host, const config::Context& context, bool minimized)
        : host_(host), context_(context), minimized_(minimized), dispatcher_(*this) {}
    // Withdraws the join requests' notifications: the requests end with the program.
    ~GtkShell() override;

    Dispatcher& dispatcher() { return dispatcher_; }

    // Shell (windows.cpp, edge_pulse.cpp, events.cpp, dialogs.cpp)
    void show_main() override;
    void hide_main() override;
    void show_approval() override;
    void hide_approval() override;
    void show_pip(bool fullscreen) override;
    void hide_pip() override;
    Result<bool> toggle_pip_fullscreen() override;
    void notify(std::string title, std::string body) override;
    void notify_request(std::string request_id, std::string title, std::string body) override;
    void show_edge_pulse(std::string event, std::string payload, core::Direction direction,
                         std::chrono::milliseconds shown_for) override;
    Status emit(std::string event, std::string payload) override;
    void mark_edge_pulse_ready() override;
    Status set_login_item(bool enabled) override;
    void* web_view(std::string_view label) override;
    void* open_page(std::string_view label) override;
    void* toplevel(std::string_view label) override;

    // CommandShell (the rest of it is the Shell's)
    Status request_capability(std::string_view id) override;

    // EventSubscriptions (events.cpp)
    void listen(std::string_view window, std::string event, std::uint64_t handler) override;
    void unlisten(std::string_view window, std::string_view event, std::uint64_t handler) override;

    // Windows (windows.cpp)
    Window* find(std::string_view label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }
    Window* create_window(const WindowSpec& spec);
    // A window's page: made and loading when it has none.
    WebKitWebView* open_page(Window& w);
    // Whether a window is on screen (shown and not minimized), the approval
    // popup is on its way there, or a pulse waits for the overlay's page;
    // while none is, no page is kept.
    bool any_window_shown() const;
    // Once a window has left the screen: with none left shown, every page
    // closes, and with them the web and network processes.
    void settle_pages();
    Status setup_clipboard_pulse();
    // The overlay exists, made now when it can be; a failure is logged once,
    // after `told_as`, until the overlay is made.
    bool pulse_overlay_ready(std::string_view told_as);
    void make_main_not_maximizable();
    void window_closed(Window* w);
    // A close request, as the user's or the page's.
    void close_window(Window& w);
    void detach(Window& w);
    bool main_close_requested();
    // The tray host came or went (main thread).
    void tray_host_changed(bool present);
    // The main window was mapped or changed state: seen, it has its page
    // (made anew after the window was closed), and a snapshot held while it
    // was unseen goes to that page.
    void main_maybe_seen(Window& w);

    // A page's message to the native side (events.cpp).
    void on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);

    AppHost& host() { return host_; }
    bool minimized() const { return minimized_; }

private:
    void approval_task();
    void show_approval_once_drawn(WebKitWebView* view);
    void map_approval(WebKitWebView* view);
    static gboolean on_approval_mapped(GtkWidget* widget, GdkEvent* event, gpointer window);
    void uncover_approval(WebKitWebView* view);
    void pip_task(bool fullscreen);
    void position_corner(GtkWidget* window, bool bottom);
    void position_pulse(GtkWidget* window, std::optional<core::Direction> direction);
    // `waited`: the overlay's page was waited for already, ready or not.
    void pulse_show_step(std::uint64_t generation, const std::string& event, const std::string& payload,
                         core::Direction direction, std::chrono::milliseconds shown_for, bool waited = false);
    void deliver(const std::string& event, const std::string& payload);
    static bool main_seen(const Window& w);
    void close_page(Window& w);
    // The overlay's page has subscribed to the pulses (or waited long
    // enough): the pulse that waited for it goes on.
    void pulse_page_ready();
    // Runs `script` in the page of window `label` when that page listens for `event`.
    void run_if_listening(const std::string& label, Window& w, const std::string& event, const std::string& script);
    // Withdraws the notifications of the join requests that the snapshot no
    // longer lists, or whose time is up, and waits for the next to run out
    // (dialogs.cpp).
    void follow_requests(const std::string& snapshot_json);
    void withdraw_request_notes();

    AppHost& host_;
    const config::Context& context_;
    bool minimized_;
    Dispatcher dispatcher_;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    // Windows on their way out (a close or destroy is queued), until they go.
    std::vector<std::unique_ptr<Window>> closing_;
    // Per window label: the events its page listens for, with listener ids.
    std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>> subscriptions_;
    std::optional<std::string> last_frame_;  // the newest remote-view frame while the view is open
    std::optional<std::string> held_snapshot_;  // the newest snapshot the unseen main page missed
    bool pulse_overlay_failure_told_ = false;
    // Made with the first page, let go with the last.
    WebKitWebContext* web_context_ = nullptr;
    bool settle_queued_ = false;
    // The overlay's page said it listens; a pulse that came before it did
    // waits here (the newest one only).
    bool pulse_page_listens_ = false;
    std::function<void()> pulse_waiting_;
    // The join requests' notifications shown, by request id, with the time
    // each request runs out (microseconds of the wall clock; 0 until known).
    struct RequestNote {
        NotifyNotification* note = nullptr;
        gint64 ends_us = 0;
    };
    std::map<std::string, RequestNote, std::less<>> request_notes_;
    guint request_timer_ = 0;
};

}  // namespace corvane::shell
