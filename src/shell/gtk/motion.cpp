// The program's pointer moves, paced (shell/motion_pacing.hpp) before the
// toolkit sees them: a move that is held is a copy of its event, handed on
// when due or right before the next other event, so that the web views, their
// gestures and the toolkit itself handle ten moves a second however fast the
// pointer reports.
//
// Nor does the X server send every move while the pointer moves over a page:
// each one wakes this process and costs the toolkit's event path some 150
// microseconds here, 125 times a second from an ordinary mouse (or from input
// injected for another computer), for moves that the pacing then holds. Once
// the pointer moves over a page, its moves are no longer asked for and the
// pointer is read once an interval instead, each new place standing for the
// moves that led there; when it has not moved, or a press, a scroll or the
// pointer leaving comes, the moves are asked for again.

#include "shell/gtk/gtk_shell.hpp"
#include "shell/motion_pacing.hpp"

#include <gdk/gdkx.h>

#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::shell {

namespace {

constexpr auto kButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;

std::atomic<std::uint64_t> MOVES_FROM_X{0};

// Moved by XTest: input injected for another computer (or by a remote
// desktop's server), not this desk's own mouse.
bool injected(const GdkEvent* event) {
    GdkDevice* source = gdk_event_get_source_device(event);
    const char* name = source ? gdk_device_get_name(source) : nullptr;
    return name && std::string_view(name).find("XTEST") != std::string_view::npos;
}

GdkWindow* native_of(GdkWindow* window) {
    while (window && !gdk_window_has_native(window)) window = gdk_window_get_parent(window);
    return window;
}

// The moves of one native window not asked of the X server, for as long as
// it is quiet.
class QuietMoves {
public:
    // Stops the moves to `window` (a native window) being sent; false when
    // it could not be done (not an X window, no moves asked for).
    bool quiet(GdkWindow* window) {
        if (window_ || !window || !GDK_IS_X11_WINDOW(window)) return false;
        devices_ = change(window, {}, false);
        if (devices_.empty()) return false;
        window_ = GDK_WINDOW(g_object_ref(window));
        return true;
    }
    // The moves are sent again. Only the bit taken is put back: the
    // toolkit may have chosen other events for the window meanwhile.
    void resume() {
        GdkWindow* window = std::exchange(window_, nullptr);
        if (!window) return;
        if (!gdk_window_is_destroyed(window)) change(window, devices_, true);
        devices_.clear();
        g_object_unref(window);
    }

private:
    // Sets or clears the move events in the window's selections (of
    // `devices`; all when none is named); the devices changed.
    static std::vector<int> change(GdkWindow* window, const std::vector<int>& devices, bool moves) {
        Display* display = GDK_WINDOW_XDISPLAY(window);
        const ::Window xid = GDK_WINDOW_XID(window);
        std::vector<int> changed;
        gdk_x11_display_error_trap_push(gdk_window_get_display(window));
        int count = 0;
        XIEventMask* masks = XIGetSelectedEvents(display, xid, &count);
        for (int i = 0; masks && i < count; ++i) {
            XIEventMask& m = masks[i];
            if (m.mask_len <= XI_Motion / 8 || XIMaskIsSet(m.mask, XI_Motion) == moves) continue;
            if (!devices.empty() && std::ranges::find(devices, m.deviceid) == devices.end()) continue;
            if (moves) XISetMask(m.mask, XI_Motion);
            else XIClearMask(m.mask, XI_Motion);
            XISelectEvents(display, xid, &m, 1);
            changed.push_back(m.deviceid);
        }
        if (masks) XFree(masks);
        gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(window));
        return changed;
    }
    GdkWindow* window_ = nullptr;
    std::vector<int> devices_;
};

struct PacedMoves {
    MotionPacing pacing;
    GdkEvent* held = nullptr;
    bool timer = false;
    QuietMoves quiet;
    GdkEvent* last = nullptr;  // the newest move, real or read, while moves are quiet
    guint reading = 0;         // the timer that reads the pointer meanwhile

    void hand_on_held() {
        GdkEvent* move = std::exchange(held, nullptr);
        if (!move) return;
        pacing.sent_held(Clock{}.mono());
        gtk_main_do_event(move);
        gdk_event_free(move);
    }
    void hold(GdkEvent* move) {
        if (held) gdk_event_free(held);
        held = gdk_event_copy(move);
        const auto due = pacing.due();
        if (timer || !due) return;
        timer = true;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock{}.mono());
        after(std::max(wait, std::chrono::milliseconds(0)), [this] {
            timer = false;
            hand_on_held();
        });
    }
    // A move, from the X server or read: to the page now, or held.
    void move(GdkEvent* event) {
        if (!pacing.pass(Clock{}.mono(), (event->motion.state & kButtons) != 0, injected(event))) return hold(event);
        if (held) gdk_event_free(std::exchange(held, nullptr));  // this newer move goes instead
        gtk_main_do_event(event);
    }

    GdkSeat* grabbed = nullptr;
    void grab(GdkEvent* press) {
        GdkDevice* device = gdk_event_get_device(press);
        GdkWindow* window = native_of(press->button.window);
        if (!device || !window || grabbed) return;
        GdkSeat* seat = gdk_device_get_seat(device);
        if (gdk_seat_grab(seat, window, GDK_SEAT_CAPABILITY_ALL_POINTING, TRUE, nullptr, press, nullptr, nullptr) ==
            GDK_GRAB_SUCCESS)
            grabbed = seat;
    }
    void ungrab() {
        if (GdkSeat* seat = std::exchange(grabbed, nullptr)) gdk_seat_ungrab(seat);
    }

    // The pointer moves over a window: its moves are read from now on.
    void start_reading(GdkEvent* event) {
        if (last) gdk_event_free(last);
        last = gdk_event_copy(event);
        if (reading || !quiet.quiet(native_of(event->motion.window))) return;
        reading = g_timeout_add(static_cast<guint>(MotionPacing::kInterval.count()), read_pointer, this);
    }
    void stop_reading() {
        if (reading) g_source_remove(std::exchange(reading, 0));
        quiet.resume();
        if (last) gdk_event_free(std::exchange(last, nullptr));
    }
    static gboolean read_pointer(gpointer data) {
        auto& moves = *static_cast<PacedMoves*>(data);
        GdkEvent* last = moves.last;
        double x = 0, y = 0;
        GdkModifierType state{};
        if (last && !gdk_window_is_destroyed(last->motion.window))
            // (It returns the child window under the pointer, none over the window itself.)
            (void)gdk_window_get_device_position_double(last->motion.window, last->motion.device, &x, &y, &state);
        if (!last || gdk_window_is_destroyed(last->motion.window) || (x == last->motion.x && y == last->motion.y) ||
            (state & kButtons)) {
            // At rest (or taken by a press): the moves are asked for again,
            // and the page learns where it rests.
            moves.reading = 0;
            moves.stop_reading();
            moves.hand_on_held();
            return G_SOURCE_REMOVE;
        }
        int root_x = 0, root_y = 0;
        gdk_window_get_root_coords(last->motion.window, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
        last->motion.time += static_cast<guint32>(MotionPacing::kInterval.count());
        last->motion.x = x;
        last->motion.y = y;
        last->motion.x_root = root_x + (x - static_cast<int>(x));
        last->motion.y_root = root_y + (y - static_cast<int>(y));
        last->motion.state = state;
        moves.move(last);
        return G_SOURCE_CONTINUE;
    }
};

// Events that the page must see after the pointer's newest place: the held
// move goes before them. Not the others: a page that draws (an animation,
// the frames WebKit draws after each move) gets an expose for each frame,
// and would get every move with them.
bool needs_place(GdkEventType type) {
    switch (type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_SCROLL:
    case GDK_ENTER_NOTIFY:
    case GDK_LEAVE_NOTIFY:
    case GDK_GRAB_BROKEN:
    case GDK_TOUCH_BEGIN:
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_FOCUS_CHANGE:
    case GDK_DRAG_ENTER:
    case GDK_DROP_START:
        return true;
    default:
        return false;
    }
}

// Of those, the ones after which the moves are asked of the X server again:
// a drag needs each one, and a window the pointer left or entered has its own.
bool ends_reading(GdkEventType type) {
    return needs_place(type) && type != GDK_KEY_PRESS && type != GDK_KEY_RELEASE && type != GDK_FOCUS_CHANGE;
}

void handle(GdkEvent* event, gpointer data) {
    auto& moves = *static_cast<PacedMoves*>(data);

    if (event->type == GDK_MOTION_NOTIFY) {
        MOVES_FROM_X.fetch_add(1, std::memory_order_relaxed);
        // Only a page's moves are read: the toolkit's own widgets (a
        // dialog's buttons) follow the pointer through the moves it gets.
        if (!(event->motion.state & kButtons) && WEBKIT_IS_WEB_VIEW(gtk_get_event_widget(event)))
            moves.start_reading(event);
        return moves.move(event);
    }
    // A press while moves were not asked for began the X server's grab for
    // the drag with that choice: the program grabs the pointer itself, with
    // the moves, until the release.
    const bool regrab = event->type == GDK_BUTTON_PRESS && moves.reading;
    if (moves.reading && ends_reading(event->type)) moves.stop_reading();
    if (needs_place(event->type)) moves.hand_on_held();
    if (regrab) moves.grab(event);
    gtk_main_do_event(event);
    if (event->type == GDK_BUTTON_RELEASE) moves.ungrab();
}

}  // namespace

std::uint64_t pointer_moves_from_x() { return MOVES_FROM_X.load(std::memory_order_relaxed); }

void pace_pointer_moves() {
    // For the life of the process, as the toolkit's own handler is.
    static PacedMoves moves;
    gdk_event_handler_set(handle, &moves, nullptr);
}

}  // namespace corvane::shell
