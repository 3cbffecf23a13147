// The edge-pulse overlay: a transparent, click-through window over the
// monitor facing the computer a pulse comes from, shown for a moment; a
// newer pulse supersedes the one before it.

#include "base/log.hpp"
#include "model/codec/codec.hpp"
#include "shell/gtk/gtk_shell.hpp"

#include <atomic>

namespace corvane::shell {

namespace {

std::atomic<std::uint64_t> EDGE_PULSE_GENERATION{0};

// How long a pulse waits for the overlay's page, made anew after every
// window was closed, to listen; then it is shown all the same (a stand-in
// page never says it listens).
constexpr std::chrono::milliseconds kPageWait{3000};

std::string_view direction_name(core::Direction d) {
    static constexpr std::string_view kNames[] = {"Left",    "Right",    "Top",        "Bottom",
                                                  "TopLeft", "TopRight", "BottomLeft", "BottomRight"};
    return kNames[static_cast<std::size_t>(d)];
}

// Outer position and size in physical pixels, given to GTK in its units.
void place(GtkWidget* window, const MonitorBounds& area) {
    int scale = window_scale(window);
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(area.left / scale), static_cast<int>(area.top / scale));
    auto w = static_cast<int>((area.right - area.left) / scale);
    auto h = static_cast<int>((area.bottom - area.top) / scale);
    gtk_window_set_default_size(GTK_WINDOW(window), w, h);
    gtk_window_resize(GTK_WINDOW(window), w, h);
}

// A hidden overlay's page is given no room: WebKit keeps a hidden page's
// last frame, a whole monitor's here, for some ten seconds after it was
// painted. The next pulse's placement gives it the monitor's room again.
void shrink_hidden_view(WebKitWebView* view) {
    GtkAllocation none{0, 0, 1, 1};
    gtk_widget_size_allocate(GTK_WIDGET(view), &none);
    gtk_widget_queue_resize(GTK_WIDGET(view));
}

// cairo hands back the X server's shared memory that it drew the frames
// through (a pool of 64 MB for a 1920 x 1080 frame) only once it next needs
// some: a small image needs some now, after the server has read the last frame.
void hand_back_drawing_memory(GtkWidget* window) {
    GdkWindow* native = gtk_widget_get_window(window);
    if (!native) return;
    gdk_display_sync(gdk_window_get_display(native));
    cairo_surface_destroy(gdk_window_create_similar_image_surface(native, CAIRO_FORMAT_ARGB32, 64, 64, 1));
}

}  // namespace

std::uint64_t edge_pulse_generation() { return EDGE_PULSE_GENERATION.load(std::memory_order_acquire); }

void Shell::show_connection_pulse(const core::ConnectionPulsePayload& payload) {
    show_edge_pulse(std::string(core::kConnectionPulseEvent), codec::to_json(payload), payload.direction,
                    std::chrono::milliseconds(800));
}

void Shell::show_clipboard_pulse(const core::ClipboardPulsePayload& payload) {
    show_edge_pulse(std::string(core::kClipboardPulseEvent), codec::to_json(payload), payload.direction,
                    std::chrono::milliseconds(1200));
}

void GtkShell::show_edge_pulse(std::string event, std::string payload, core::Direction direction,
                               std::chrono::milliseconds shown_for) {
    auto generation = ++EDGE_PULSE_GENERATION;
    on_main([this, generation, event = std::move(event), payload = std::move(payload), direction, shown_for] {
        pulse_show_step(generation, event, payload, direction, shown_for);
    });
}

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
                             .skip_taskbar = true,
                             // Hidden nearly always: no web process of its own.
                             .shares_process_with = std::string(config::kMainLabel),
                             // No page while no window is shown: the first
                             // pulse opens one.
                             .page_when_shown = minimized()});
    gtk_window_set_type_hint(GTK_WINDOW(w->window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_widget_realize(w->window);
    allow_functions(w->window, GDK_FUNC_MOVE | GDK_FUNC_CLOSE);
    // Clicks and moves pass through: an empty input shape.
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(w->window, empty);
    cairo_region_destroy(empty);
    position_pulse(w->window, std::nullopt);
    return {};
}

// Made when first needed, and tried again at each pulse (a compositor may
// start later); why it cannot be made is told once, not at every pulse.
bool GtkShell::pulse_overlay_ready(std::string_view told_as) {
    auto made = setup_clipboard_pulse();
    if (!made && !pulse_overlay_failure_told_) log::warn("{}{:#}", told_as, made.error());
    pulse_overlay_failure_told_ = !made;
    return made.has_value();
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

void GtkShell::pulse_page_ready() {
    pulse_page_listens_ = true;
    if (auto go = std::exchange(pulse_waiting_, nullptr)) go();
}

void GtkShell::pulse_show_step(std::uint64_t generation, const std::string& event, const std::string& payload,
                               core::Direction direction, std::chrono::milliseconds shown_for, bool waited) {
    if (EDGE_PULSE_GENERATION.load(std::memory_order_acquire) != generation) return;
    if (!pulse_overlay_ready("edge pulse overlay could not be created: ")) return;
    auto* w = find(config::kPulseLabel);
    if (!pulse_page_listens_ && !waited) {
        // No window was shown, so the overlay has no page: the pulse waits
        // until its new page listens, and nothing closes it meanwhile.
        open_page(*w);
        pulse_waiting_ = [this, generation, event, payload, direction, shown_for] {
            pulse_show_step(generation, event, payload, direction, shown_for, true);
        };
        after(kPageWait, [this, generation] {
            if (EDGE_PULSE_GENERATION.load(std::memory_order_acquire) != generation) return;
            if (auto go = std::exchange(pulse_waiting_, nullptr)) go();
        });
        return;
    }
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
            if (auto* w = find(config::kPulseLabel)) {
                gtk_widget_hide(w->window);
                if (w->view) shrink_hidden_view(w->view);
                hand_back_drawing_memory(w->window);
            }
            settle_pages();
        });
    });
}

}  // namespace corvane::shell
