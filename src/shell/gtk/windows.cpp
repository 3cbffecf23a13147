// The main, approval and remote-view windows: how each is built, shown,
// hidden and placed, and what closing and minimizing the main window do.

#include "base/log.hpp"
#include "permissions/permissions.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/placement.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <atomic>
#include <future>

namespace corvane::shell {

namespace {

std::atomic<bool> PIP_FULLSCREEN{false};

constexpr int kCornerMargin = 22;

// Cleared before its page draws: where nothing is drawn yet (before the page
// has painted) a transparent window of the toolkit's is black, not clear.
gboolean clear_window(GtkWidget* window, cairo_t* cr, gpointer) {
    if (gdk_visual_get_depth(gtk_widget_get_visual(window)) != 32) return FALSE;
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

void set_rgba(GtkWidget* window) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(clear_window), nullptr);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->label != config::kMainLabel) return FALSE;
    return w->shell->main_close_requested();
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->window_closed(w);  // frees w
}

bool became(const GdkEventWindowState* event, GdkWindowState state) {
    return (event->changed_mask & state) && (event->new_window_state & state);
}

gboolean on_main_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
    // A minimized main window is hidden instead, so that it does not linger;
    // without a tray host it stays minimized, the one way back to it. Either
    // way it has left the screen.
    if (became(event, GDK_WINDOW_STATE_ICONIFIED)) {
        if (tray_host_present()) gtk_widget_hide(widget);
        static_cast<Window*>(data)->shell->settle_pages();
    }
    // Not every window manager heeds the hint (openbox maximizes whatever
    // the window says): a maximized main window is put back.
    if (became(event, GDK_WINDOW_STATE_MAXIMIZED)) gtk_window_unmaximize(GTK_WINDOW(widget));
    return FALSE;
}

gboolean on_main_shown(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->main_maybe_seen(*w);
    return FALSE;
}

// Minimized and still mapped: on the task bar, where the user finds it
// when no tray host shows the item.
void minimize(GtkWidget* window) {
    gtk_window_iconify(GTK_WINDOW(window));
    gtk_widget_show(window);
}

// A window manager that takes a hide only after the next show (a busy
// machine) erases the states the window was shown with: once managed and
// mapped, the window asks for them again.
gboolean keep_above_once_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
    return FALSE;
}

}  // namespace

int window_scale(GtkWidget* window) { return std::max(1, gtk_widget_get_scale_factor(window)); }

std::optional<DisplayMonitor> primary_monitor() {
    for (const auto& m : display_monitors())
        if (m.primary) return m;
    return std::nullopt;
}

double text_scale() {
    gint dpi = -1;
    g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &dpi, nullptr);
    return dpi > 0 ? dpi / (96.0 * 1024.0) : 1.0;
}

namespace {

// The work area that a new window opens on (the primary monitor's, else the
// first one's), in the toolkit's units; none known: 0 x 0.
Size room_for(GtkWidget* window) {
    auto monitors = display_monitors();
    auto home = std::ranges::find_if(monitors, [](const auto& m) { return m.primary; });
    if (home == monitors.end() && !monitors.empty()) home = monitors.begin();
    if (home == monitors.end()) return {};
    const auto scale = window_scale(window);
    return {static_cast<std::int32_t>((home->work.right - home->work.left) / scale),
            static_cast<std::int32_t>((home->work.bottom - home->work.top) / scale)};
}

}  // namespace

namespace {

// Once the window manager has framed the window: the window with its frame
// lies in its monitor's work area, and so does its minimum (one that the
// work area holds only without the frame is made smaller by the frame).
// The frame's size is the one the window manager says, not the frame's
// rectangle less the window's size: a window maximized as it maps may show
// the one maximized while the toolkit still holds the size before, and the
// window would be shrunk by the difference once it is put back. A window
// the manager holds maximized or full screen keeps its size and place.
gboolean fit_frame_once_mapped(GtkWidget* widget, GdkEvent*, gpointer data) {
    const auto* least = static_cast<const Size*>(data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk) : nullptr;
    if (!monitor) return FALSE;
    const auto extents = frame_extents(gdk);
    if (!extents) return FALSE;
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    const int frame_width = extents->left + extents->right, frame_height = extents->top + extents->bottom;
    const int room_width = work.width - frame_width, room_height = work.height - frame_height;
    if (frame_width < 0 || frame_height < 0 || room_width <= 0 || room_height <= 0) return FALSE;
    GdkGeometry hints{};
    hints.min_width = std::min(least->width, room_width);
    hints.min_height = std::min(least->height, room_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (maximized_or_full_screen(gdk)) return FALSE;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    const int w = std::min(width, room_width), h = std::min(height, room_height);
    if (w != width || h != height) gtk_window_resize(GTK_WINDOW(widget), w, h);
    // The frame's corner, where the window is placed from (north-west gravity).
    const int x = std::clamp(frame.x, work.x, work.x + work.width - (w + frame_width));
    const int y = std::clamp(frame.y, work.y, work.y + work.height - (h + frame_height));
    if (x != frame.x || y != frame.y) gtk_window_move(GTK_WINDOW(widget), x, y);
    return FALSE;
}

}  // namespace

// Named one by one: openbox ignores the "all but these" form of the hint.
void allow_functions(GtkWidget* window, int functions) {
    if (GdkWindow* gdk = gtk_widget_get_window(window))
        gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
}

Window* GtkShell::create_window(const WindowSpec& spec) {
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = spec.label;
    w->spec = spec;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = window;
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    // WebKit zooms the pages by the desktop's text size (gtk-xft-dpi) as it
    // changes: the window is made as much larger, and no larger than the
    // monitor.
    const double zoom = text_scale();
    const Size room = room_for(window);
    const Size size = fit_window({spec.width, spec.height}, zoom, room);
    gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorated);
    gtk_window_set_keep_above(GTK_WINDOW(window), spec.keep_above);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), spec.focus_on_map);
    gtk_window_set_accept_focus(GTK_WINDOW(window), spec.focusable);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), spec.skip_taskbar);
    if (spec.min_width > 0) {
        const Size least = fit_window({spec.min_width, spec.min_height}, zoom, room);
        GdkGeometry hints{};
        hints.min_width = least.width;
        hints.min_height = least.height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        // The work area held the size without the frame, which only the
        // window manager knows.
        if (spec.decorated)
            g_signal_connect_data(window, "map-event", G_CALLBACK(fit_frame_once_mapped), new Size(least),
                                  [](gpointer data, GClosure*) { delete static_cast<Size*>(data); },
                                  G_CONNECT_AFTER);
    }
    if (spec.transparent) set_rgba(window);

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w.get());
    if (spec.label == config::kMainLabel) {
        g_signal_connect(window, "window-state-event", G_CALLBACK(on_main_window_state), w.get());
        g_signal_connect_after(window, "window-state-event", G_CALLBACK(on_main_shown), w.get());
        g_signal_connect_after(window, "map-event", G_CALLBACK(on_main_shown), w.get());
    }
    if (spec.keep_above) g_signal_connect(window, "map-event", G_CALLBACK(keep_above_once_mapped), nullptr);

    auto* raw = w.get();
    windows_.emplace(spec.label, std::move(w));
    if (!spec.page_when_shown) open_page(*raw);
    return raw;
}

WebKitWebView* GtkShell::open_page(Window& w) {
    if (w.view) return w.view;
    if (!web_context_) web_context_ = make_web_context();
    w.view = make_web_view(w, web_context_);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));
    webkit_web_view_load_uri(w.view, config::page_url(w.spec.page).c_str());
    if (w.label == config::kPulseLabel) pulse_page_listens_ = false;
    return w.view;
}

// Its page goes with everything it listened for; the window stays.
void GtkShell::close_page(Window& w) {
    if (!w.view) return;
    WebKitWebView* view = std::exchange(w.view, nullptr);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), &w);
    g_signal_handlers_disconnect_by_data(view, &w);
    subscriptions_.erase(w.label);
    if (w.label == config::kMainLabel) held_snapshot_.reset();
    if (w.label == config::kPulseLabel) pulse_page_listens_ = false;
    gtk_widget_destroy(GTK_WIDGET(view));
}

bool GtkShell::any_window_shown() const {
    if (pulse_waiting_) return true;
    for (const auto& [label, w] : windows_) {
        // The approval popup counts from the moment it is asked for: its page
        // draws unseen before the window maps.
        if (label == config::kApprovalLabel) return true;
        if (label == config::kMainLabel ? main_seen(*w) : gtk_widget_get_visible(w->window)) return true;
    }
    return false;
}

void GtkShell::settle_pages() {
    // Looked at once the toolkit is done with the change (a window hidden
    // and shown again at once keeps its page).
    if (std::exchange(settle_queued_, true)) return;
    queued([this] {
        settle_queued_ = false;
        if (any_window_shown()) return;
        for (auto& [label, w] : windows_) close_page(*w);
        // The last page gone, the context goes too, and with it the network
        // process that it keeps.
        if (web_context_) {
            g_object_unref(std::exchange(web_context_, nullptr));
            log::debug("no window is shown: the pages and their processes have ended");
        }
    });
}

void GtkShell::make_main_not_maximizable() {
    if (auto* w = find(config::kMainLabel)) {
        gtk_widget_realize(w->window);
        allow_functions(w->window, GDK_FUNC_RESIZE | GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE);
    }
}

void GtkShell::window_closed(Window* w) {
    // Nothing the view still sends may reach the freed window.
    if (w->view) {
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
        g_signal_handlers_disconnect_by_data(w->view, w);
    }
    g_signal_handlers_disconnect_by_data(w->window, w);
    if (find(w->label) == w) {
        subscriptions_.erase(w->label);
        windows_.erase(w->label);
    } else {
        std::erase_if(closing_, [w](const auto& closing) { return closing.get() == w; });
    }
    settle_pages();
}

// A window about to go: from now on its label names no window, so that the
// next request for one builds it anew instead of showing the one going.
void GtkShell::detach(Window& w) {
    if (auto it = windows_.find(w.label); it != windows_.end() && it->second.get() == &w) {
        subscriptions_.erase(w.label);
        closing_.push_back(std::move(it->second));
        windows_.erase(it);
    }
}

// A close request, as the user's: the main window stays (it is hidden), any
// other goes.
void GtkShell::close_window(Window& w) {
    if (w.label != config::kMainLabel) detach(w);
    gtk_window_close(GTK_WINDOW(w.window));
}

bool GtkShell::main_close_requested() {
    if (host_.is_quitting()) return false;
    hide_main();
    return true;
}

void* GtkShell::web_view(std::string_view label) {
    auto* w = find(label);
    return w ? w->view : nullptr;
}

void* GtkShell::open_page(std::string_view label) {
    auto* w = find(label);
    return w ? open_page(*w) : nullptr;
}

void* GtkShell::toplevel(std::string_view label) {
    auto* w = find(label);
    return w ? w->window : nullptr;
}

// ------------------------------------------------------------ main

void GtkShell::show_main() {
    on_main([this] {
        if (auto* w = find(config::kMainLabel)) {
            // A window that was closed gets a fresh page, which reads the core.
            open_page(*w);
            gtk_window_deiconify(GTK_WINDOW(w->window));
            gtk_widget_show(w->window);
            gtk_window_present(GTK_WINDOW(w->window));
        }
    });
}

// Hidden while a tray host shows the item that brings it back; else only
// minimized, never out of the user's reach.
void GtkShell::hide_main() {
    on_main([this] {
        auto* w = find(config::kMainLabel);
        if (!w) return;
        if (tray_host_present()) gtk_widget_hide(w->window);
        else minimize(w->window);
        settle_pages();
    });
}

void GtkShell::tray_host_changed(bool present) {
    log::info("{}", present ? kTrayHostCame : kNoTrayHost);
    // A main window hidden while the tray host was there would be lost.
    if (auto* w = find(config::kMainLabel); w && !present && !gtk_widget_get_visible(w->window))
        minimize(w->window);
}

// ------------------------------------------------------------ approval and remote view

void GtkShell::show_approval() {
    if (!permissions::READY.load(std::memory_order_acquire)) return show_main();
    queued([this] { approval_task(); });
}

void GtkShell::hide_approval() {
    queued([this] {
        if (auto* w = find(config::kApprovalLabel)) close_window(*w);
    });
}

void GtkShell::show_pip(bool fullscreen) {
    queued([this, fullscreen] { pip_task(fullscreen); });
}

void GtkShell::hide_pip() {
    queued([this] {
        auto* w = find(config::kPipLabel);
        if (!w) return;
        gtk_window_unfullscreen(GTK_WINDOW(w->window));
        PIP_FULLSCREEN.store(false, std::memory_order_release);
        last_frame_.reset();
        // A destroy raises no close request.
        GtkWidget* window = w->window;
        detach(*w);
        queued([window] { gtk_widget_destroy(window); });
    });
}

Result<bool> GtkShell::toggle_pip_fullscreen() {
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

namespace {

// The approval card's place in its window as the page draws it: 10 px of
// room around a card with 19 px corners, zoomed with the page's text.
constexpr double kCardInset = 10;
constexpr double kCardRadius = 19;

// Covered, a mapped window shows nothing of itself, yet its page counts as
// shown and is painted: with a compositor it is wholly transparent (it is
// drawn meanwhile; a window shaped to nothing would come up black, the
// compositor showing its never drawn contents), without one it is shaped to
// nothing (once uncovered, the desk shows until it is drawn).
void cover(GtkWidget* window, bool composited) {
    if (composited) return gtk_widget_set_opacity(window, 0);
    cairo_region_t* none = cairo_region_create();
    gtk_widget_shape_combine_region(window, none);
    cairo_region_destroy(none);
}

// Without a compositor a transparent window shows black wherever its page
// is clear: the window takes the card's own rounded shape instead.
void shape_to_card(GtkWidget* window) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    const double zoom = text_scale();
    const int inset = static_cast<int>(std::lround(kCardInset * zoom));
    const int w = width - 2 * inset, h = height - 2 * inset;
    const int radius = std::min({static_cast<int>(std::lround(kCardRadius * zoom)), w / 2, h / 2});
    if (w <= 0 || h <= 0) return;
    cairo_region_t* region = cairo_region_create();
    const cairo_rectangle_int_t middle{inset, inset + radius, w, h - 2 * radius};
    cairo_region_union_rectangle(region, &middle);
    for (int row = 0; row < radius; ++row) {
        const double above = radius - row - 0.5;
        const int cut = radius - static_cast<int>(std::lround(std::sqrt(radius * radius - above * above)));
        const cairo_rectangle_int_t top{inset + cut, inset + row, w - 2 * cut, 1};
        const cairo_rectangle_int_t bottom{inset + cut, inset + h - 1 - row, w - 2 * cut, 1};
        cairo_region_union_rectangle(region, &top);
        cairo_region_union_rectangle(region, &bottom);
    }
    gtk_widget_shape_combine_region(window, region);
    cairo_region_destroy(region);
}

// Awaited in the shell's own script world: the page holds text to show.
constexpr const char* kPageDrawn = R"(return new Promise((resolve) => {
  const drawn = () => (document.getElementById("root")?.textContent ?? "").trim() !== "";
  if (drawn()) return resolve(true);
  new MutationObserver((_, watch) => {
    if (!drawn()) return;
    watch.disconnect();
    resolve(true);
  }).observe(document, { subtree: true, childList: true, characterData: true });
});)";

// Awaited likewise once the window is mapped: two frames of the page have
// been painted, the first of them whole.
constexpr const char* kPagePainted =
    "return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))));";

// A page that holds no text has nothing to show (no request waits, or it
// broke): its window waits unmapped for the next request, or its close. A
// mapped one whose page does not say it has painted is shown after this.
constexpr guint kUnpaintedUncoveredAfterSeconds = 5;

// Calls `then` with the view, once: when the function `body` has ended in
// the view's page (or failed), or when `seconds` have passed (0: never),
// whichever comes first.
void once_ended(WebKitWebView* view, const char* body, guint seconds, GtkShell* shell,
                void (*then)(GtkShell*, WebKitWebView*)) {
    struct Wait {
        GtkShell* shell;
        WebKitWebView* view;
        void (*then)(GtkShell*, WebKitWebView*);
        guint timer = 0;
        void end() {
            if (!then) return;
            if (timer) g_source_remove(std::exchange(timer, 0));
            std::exchange(then, nullptr)(shell, view);
        }
    };
    auto wait = std::make_shared<Wait>(Wait{shell, view, then});
    webkit_web_view_call_async_javascript_function(
        view, body, -1, nullptr, kWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Wait>> held(static_cast<std::shared_ptr<Wait>*>(data));
            if (JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
                g_object_unref(value);
            (*held)->end();
        },
        new std::shared_ptr<Wait>(wait));
    if (seconds == 0) return;
    wait->timer = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, seconds,
        [](gpointer data) -> gboolean {
            auto& held = *static_cast<std::shared_ptr<Wait>*>(data);
            held->timer = 0;
            held->end();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Wait>(wait), [](gpointer data) { delete static_cast<std::shared_ptr<Wait>*>(data); });
}

}  // namespace

// The popup comes up whole: a window mapped before its page has drawn shows
// an empty or black card for as long as the page takes (seconds on a busy
// machine). Its page loads and draws unseen; once it holds text the window
// is mapped covered, and once the page has painted a frame it is uncovered.
void GtkShell::show_approval_once_drawn(WebKitWebView* view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer shell) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         g_signal_handlers_disconnect_by_data(v, shell);
                         once_ended(v, kPageDrawn, 0, static_cast<GtkShell*>(shell),
                                    [](GtkShell* s, WebKitWebView* drawn) { s->map_approval(drawn); });
                     }),
                     this);
}

// Mapped once, if `view` is still the approval window's.
void GtkShell::map_approval(WebKitWebView* view) {
    auto* w = find(config::kApprovalLabel);
    if (!w || w->view != view || gtk_widget_get_visible(w->window)) return;
    g_signal_connect(w->window, "map-event", G_CALLBACK(on_approval_mapped), w);
    // The keyboard goes to it once it shows, not while it shows nothing.
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
    gtk_widget_show(w->window);
}

gboolean GtkShell::on_approval_mapped(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_approval_mapped), data);
    once_ended(w->view, kPagePainted, kUnpaintedUncoveredAfterSeconds, w->shell,
               [](GtkShell* s, WebKitWebView* painted) { s->uncover_approval(painted); });
    return FALSE;
}

// Shown, once, if `view` is still the approval window's.
void GtkShell::uncover_approval(WebKitWebView* view) {
    auto* w = find(config::kApprovalLabel);
    if (!w || w->view != view || g_object_get_data(G_OBJECT(w->window), "corvane-uncovered")) return;
    g_object_set_data(G_OBJECT(w->window), "corvane-uncovered", w);
    if (gtk_widget_get_opacity(w->window) < 1) gtk_widget_set_opacity(w->window, 1);
    else shape_to_card(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
}

void GtkShell::approval_task() {
    if (!permissions::READY.load(std::memory_order_acquire)) return;
    if (auto* w = find(config::kApprovalLabel)) {
        // One whose page is still drawing or painting comes up once it has.
        if (g_object_get_data(G_OBJECT(w->window), "corvane-uncovered")) gtk_window_present(GTK_WINDOW(w->window));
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
    const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(w->window));
    if (!composited) gtk_widget_set_visual(w->window, gdk_screen_get_system_visual(gtk_widget_get_screen(w->window)));
    gtk_widget_realize(w->window);
    allow_functions(w->window, GDK_FUNC_RESIZE | GDK_FUNC_MOVE | GDK_FUNC_CLOSE);
    cover(w->window, composited);
    position_corner(w->window, false);
    show_approval_once_drawn(w->view);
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

}  // namespace corvane::shell
