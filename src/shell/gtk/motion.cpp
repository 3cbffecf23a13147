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
// pointer leaving comes, the moves are asked for again. Where the X server
// tells when input rests (its idle-time alarm), the pointer is read only as
// often as its moves reach the page (once a second for injected moves), and
// the alarm says when it stopped.

#include "shell/gtk/gtk_shell.hpp"
#include "shell/motion_pacing.hpp"

#include <gdk/gdkx.h>

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/sync.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::shell {

namespace {

constexpr auto kButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;

std::atomic<std::uint64_t> MOVES_FROM_X{0};
std::atomic<std::uint64_t> POINTER_READS{0};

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

// Where the pointer of `move` is now, in its window and on the screen, with
// the buttons and modifiers held: one round trip to the X server (the
// toolkit's own calls take one for the place and another for the screen's).
struct Place {
    double x = 0, y = 0, x_root = 0, y_root = 0;
    guint state = 0;
};
std::optional<Place> read_place(const GdkEvent* move) {
    GdkWindow* window = move->motion.window;
    GdkWindow* native = native_of(window);
    GdkDevice* device = move->motion.device;
    if (!native || !GDK_IS_X11_WINDOW(native) || !device || !GDK_IS_X11_DEVICE_XI2(device)) return std::nullopt;
    GdkDisplay* display = gdk_window_get_display(native);
    ::Window root = 0, child = 0;
    double root_x = 0, root_y = 0, x = 0, y = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    POINTER_READS.fetch_add(1, std::memory_order_relaxed);
    gdk_x11_display_error_trap_push(display);
    const bool read = XIQueryPointer(GDK_WINDOW_XDISPLAY(native), gdk_x11_device_get_id(device), GDK_WINDOW_XID(native),
                                     &root, &child, &root_x, &root_y, &x, &y, &buttons, &mods, &group) != 0;
    const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
    // As the toolkit tells a state: the modifiers, buttons 1 to 5, the group.
    Place place{x, y, root_x, root_y,
                static_cast<guint>(mods.effective) | XkbBuildCoreState(0, static_cast<unsigned>(group.effective))};
    for (int b = 1; b <= 5 && buttons.mask; ++b)
        if (b < buttons.mask_len * 8 && XIMaskIsSet(buttons.mask, b)) place.state |= GDK_BUTTON1_MASK << (b - 1);
    if (buttons.mask) XFree(buttons.mask);
    if (!read || failed) return std::nullopt;
    // The window's own place within its native one, as the toolkit keeps it.
    for (GdkWindow* w = window; w && w != native; w = gdk_window_get_parent(w)) {
        int wx = 0, wy = 0;
        gdk_window_get_position(w, &wx, &wy);
        place.x -= wx;
        place.y -= wy;
    }
    return place;
}

// The X server's alarm on its idle time (the SYNC extension's IDLETIME
// counter): one event once no device has sent input for an interval.
class RestAlarm {
public:
    // Set on `display` for `rest`; false when its server has no idle counter.
    bool arm(Display* display, std::chrono::milliseconds rest) {
        if (!idle_for(display)) return false;
        disarm();
        XSyncAlarmAttributes a{};
        a.trigger.counter = idle_;
        a.trigger.value_type = XSyncAbsolute;
        XSyncIntToValue(&a.trigger.wait_value, static_cast<int>(rest.count()));
        // Met at once when input rests already; once, with no delta.
        a.trigger.test_type = XSyncPositiveComparison;
        XSyncIntToValue(&a.delta, 0);
        a.events = True;
        alarm_ = XSyncCreateAlarm(display, XSyncCACounter | XSyncCAValueType | XSyncCAValue | XSyncCATestType |
                                               XSyncCADelta | XSyncCAEvents,
                                  &a);
        return alarm_ != None;
    }
    void disarm() {
        if (alarm_ != None) XSyncDestroyAlarm(display_, std::exchange(alarm_, None));
    }
    [[nodiscard]] XSyncAlarm id() const { return alarm_; }
    [[nodiscard]] bool fired(const XEvent* event) const {
        return alarm_ != None && event->type == event_base_ + XSyncAlarmNotify &&
               reinterpret_cast<const XSyncAlarmNotifyEvent*>(event)->alarm == alarm_;
    }

private:
    // The idle counter, looked up once for the display.
    bool idle_for(Display* display) {
        if (display_ == display) return idle_ != None;
        display_ = display;
        idle_ = None;
        int error = 0, major = 0, minor = 0;
        if (!XSyncQueryExtension(display, &event_base_, &error) || !XSyncInitialize(display, &major, &minor))
            return false;
        int count = 0;
        XSyncSystemCounter* counters = XSyncListSystemCounters(display, &count);
        for (int i = 0; i < count; ++i)
            if (std::string_view(counters[i].name) == "IDLETIME") idle_ = counters[i].counter;
        if (counters) XSyncFreeSystemCounterList(counters);
        return idle_ != None;
    }
    Display* display_ = nullptr;
    XSyncCounter idle_ = None;
    XSyncAlarm alarm_ = None;
    int event_base_ = 0;
};

struct PacedMoves {
    MotionPacing pacing;
    GdkEvent* held = nullptr;
    bool timer = false;
    QuietMoves quiet;
    GdkEvent* last = nullptr;  // the newest move, real or read, while moves are quiet
    guint reading = 0;         // the timer that reads the pointer meanwhile
    std::chrono::milliseconds every = MotionPacing::kInterval;  // its interval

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

    // The pointer moves over a window: its moves are read from now on, as
    // often as they reach the page where the X server says when input rests.
    void start_reading(GdkEvent* event) {
        if (last) gdk_event_free(last);
        last = gdk_event_copy(event);
        if (reading || !quiet.quiet(native_of(event->motion.window))) return;
        const bool alarmed = rest.arm(GDK_WINDOW_XDISPLAY(event->motion.window), MotionPacing::kInterval);
        every = alarmed && injected(event) ? MotionPacing::kInjectedInterval : MotionPacing::kInterval;
        reading = g_timeout_add(static_cast<guint>(every.count()), read_pointer, this);
    }
    void stop_reading() {
        if (reading) g_source_remove(std::exchange(reading, 0));
        rest.disarm();
        quiet.resume();
        if (last) gdk_event_free(std::exchange(last, nullptr));
    }
    // Input rests: the page learns where the pointer is, and its moves are
    // asked for again.
    void rested() {
        if (!reading) return;
        if (read_into(last, every)) move(last);
        stop_reading();
        hand_on_held();
    }
    // The pointer's place now into `move`; false when it has not moved (or
    // could not be read), or a button is held.
    static bool read_into(GdkEvent* move, std::chrono::milliseconds since) {
        const auto now = move && !gdk_window_is_destroyed(move->motion.window) ? read_place(move) : std::nullopt;
        if (!now || (now->x == move->motion.x && now->y == move->motion.y) || (now->state & kButtons)) return false;
        move->motion.time += static_cast<guint32>(since.count());
        move->motion.x = now->x;
        move->motion.y = now->y;
        move->motion.x_root = now->x_root;
        move->motion.y_root = now->y_root;
        move->motion.state = now->state;
        return true;
    }
    static gboolean read_pointer(gpointer data) {
        auto& moves = *static_cast<PacedMoves*>(data);
        if (!read_into(moves.last, moves.every)) {
            // At rest (or taken by a press): the moves are asked for again,
            // and the page learns where it rests.
            moves.reading = 0;
            moves.stop_reading();
            moves.hand_on_held();
            return G_SOURCE_REMOVE;
        }
        moves.move(moves.last);
        return G_SOURCE_CONTINUE;
    }
    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto& moves = *static_cast<PacedMoves*>(data);
        if (!moves.rest.fired(static_cast<const XEvent*>(xevent))) return GDK_FILTER_CONTINUE;
        // Handled once the toolkit has done with the X event it is reading.
        queued([&moves, alarm = moves.rest.id()] {
            if (moves.rest.id() == alarm) moves.rested();
        });
        return GDK_FILTER_REMOVE;
    }
    RestAlarm rest;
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
std::uint64_t pointer_reads() { return POINTER_READS.load(std::memory_order_relaxed); }

void pace_pointer_moves() {
    // For the life of the process, as the toolkit's own handler is.
    static PacedMoves moves;
    gdk_event_handler_set(handle, &moves, nullptr);
    gdk_window_add_filter(nullptr, PacedMoves::filter, &moves);
}

}  // namespace corvane::shell
