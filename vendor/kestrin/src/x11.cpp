#include "kestrin/x11.hpp"

#include "input/routing/keys.hpp"
#include "kestrin/ledger.hpp"
#include "kestrin/motion.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// X.h names event codes as kestrin names its events.
constexpr int kCoreKeyPress = KeyPress;
constexpr int kCoreKeyRelease = KeyRelease;
constexpr int kCoreButtonPress = ButtonPress;
constexpr int kCoreButtonRelease = ButtonRelease;
#undef KeyPress
#undef KeyRelease
#undef ButtonPress
#undef ButtonRelease

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace kestrin {

namespace {

using Ledger = InjectionLedger;

// A wheel event larger than this is posted as this many clicks.
constexpr std::int64_t kMaxWheelClicks = 100;

// Xlib reports protocol errors and a lost server through process-wide
// handlers; both only record, so that a dead server never ends the process.
thread_local int tl_last_error = 0;

int on_x_error(Display*, XErrorEvent* e) {
    tl_last_error = e->error_code;
    return 0;
}
int on_io_error(Display*) { return 0; }

void init_xlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(on_x_error);
        XSetIOErrorHandler(on_io_error);
    });
}

// One connection, and whether the server went away under it.
class Connection {
public:
    explicit Connection(const std::string& name) {
        init_xlib();
        display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
        if (display_) XSetIOErrorExitHandler(display_, on_lost, &lost_);
    }
    ~Connection() {
        // A broken connection is only freed: its socket is already closed.
        if (display_) XCloseDisplay(display_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* get() const { return display_; }
    explicit operator bool() const { return display_ && !lost(); }
    bool lost() const { return lost_.load(std::memory_order_acquire); }
    Window root() const { return DefaultRootWindow(display_); }
    // Whether the server offers XTest, once asked.
    std::optional<bool> xtest;

private:
    static void on_lost(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }
    Display* display_ = nullptr;
    std::atomic<bool> lost_{false};
};

// Opens `slot` when it is closed or lost; false when the server cannot be reached.
bool ensure(std::unique_ptr<Connection>& slot, const std::string& name) {
    if (slot && *slot) return true;
    slot.reset();
    auto c = std::make_unique<Connection>(name);
    if (!c->get()) return false;
    slot = std::move(c);
    return true;
}

// Buttons 4 to 7 are the wheel's; from 8 on (back, forward, ...) they
// carry their X number.
std::optional<std::uint32_t> x_button_of(Button b) {
    if (b.is_unknown()) return b.code() >= 8 ? std::optional<std::uint32_t>(b.code()) : std::nullopt;
    switch (b.name()) {
        case ButtonName::Left: return 1;
        case ButtonName::Middle: return 2;
        case ButtonName::Right: return 3;
        default: return std::nullopt;
    }
}

std::optional<Button> button_of_x(std::uint32_t detail) {
    if (detail == 1) return Button(ButtonName::Left);
    if (detail == 2) return Button(ButtonName::Middle);
    if (detail == 3) return Button(ButtonName::Right);
    if (detail >= 8 && detail <= 255) return Button::unknown(static_cast<std::uint8_t>(detail));
    return std::nullopt;
}

// Whether a window mapped past the window manager covers the whole screen,
// as a screen locker's does.
bool covers_screen(const Connection& c, const XMapEvent& map) {
    if (!map.override_redirect) return false;
    XWindowAttributes a;
    if (!XGetWindowAttributes(c.get(), map.window, &a)) return false;
    const int s = DefaultScreen(c.get());
    return a.x <= 0 && a.y <= 0 && a.x + a.width >= DisplayWidth(c.get(), s) &&
           a.y + a.height >= DisplayHeight(c.get(), s);
}

// A key or button event that reached the hold.
struct Delivered {
    int type = 0;
    unsigned detail = 0;
    Time time = 0;
};
constexpr std::size_t kDeliveredLimit = 256;

// One grab(): the connection capture reads raw events on, the one that
// holds keyboard and pointer (raw events stop on a connection holding a
// grab), and what the hold received.
struct Session {
    explicit Session(const std::string& name) : raw(name), hold(name) {}
    Connection raw;
    Connection hold;
    int xi_opcode = 0;
    int saver_event = -1;
    bool held = false;
    bool locker = false;
    std::deque<Delivered> delivered;
    // The last wait found the socket readable (or there was none yet).
    bool raw_readable = true;
    bool hold_readable = true;
};

class X11Backend final : public Backend {
public:
    explicit X11Backend(std::string name)
        : name_(std::move(name)),
          wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          watch_wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~X11Backend() override {
        for (int fd : {wake_, watch_wake_})
            if (fd >= 0) close(fd);
    }

    std::optional<GrabError> grab(Callback callback) override;
    void stop_grab() override {
        stopped_.store(true);
        wake();
    }
    void set_exclusive(bool exclusive) override {
        exclusive_.store(exclusive);
        wake();
    }
    bool hold(bool exclusive) override;

    bool can_inject() override;
    Posted simulate(const EventType& event) override;
    void release_posted() override;
    void set_lock_state(LockState state) override;
    std::optional<LockState> lock_state() override;
    int warp(double x, double y) override;
    void set_cursor_visible(bool visible) override;
    std::optional<std::pair<double, double>> pointer_position() override;
    std::vector<Monitor> monitors() override;
    bool wait_for_display_change(std::optional<std::chrono::milliseconds> timeout) override;
    void wake_display_watch() override { signal(watch_wake_); }

private:
    static void signal(int fd) {
        std::uint64_t one = 1;
        if (fd >= 0) (void)!write(fd, &one, sizeof one);
    }
    static void take(int fd) {
        std::uint64_t n;
        (void)!read(fd, &n, sizeof n);
    }
    void wake() { signal(wake_); }
    // The steps of grab(), on the capture thread.
    std::optional<GrabError> open_session(Session& s);
    static void watch_for_lockers(Session& s);
    static std::optional<GrabError> take_hold(Session& s);
    static void drop_hold(Session& s);
    std::optional<GrabError> follow_wanted_hold(Session& s);
    void give_way_to_locker(Session& s, const Callback& callback);
    void read_raw_events(Session& s, const Callback& callback);
    void wait_for_events(Session& s);
    static void read_hold_events(Session& s);
    static void note_delivered(Session& s, Delivered d);
    static void forget_delivered_before(Session& s, Time time);
    static bool went_to_hold(Session& s, int core_type, std::uint32_t detail, Time time);
    static Captured captured(EventType type);
    std::optional<Captured> convert(Session& s, XIRawEvent* e);
    std::optional<Captured> convert_key(Session& s, XIRawEvent* e);
    std::optional<Captured> convert_button(Session& s, XIRawEvent* e);
    std::optional<Captured> convert_motion(Session& s, XIRawEvent* e);
    const DeviceAxes& axes_of(Connection& raw, int source);
    std::uint32_t num_lock_mask(Display* d);
    void post_button(Display* d, std::uint32_t button, bool press);

    const std::string name_;
    const int wake_;
    const int watch_wake_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> exclusive_{false};
    Ledger ledger_;

    // Capture thread.
    Session* session_ = nullptr;  // while grab() runs
    std::map<int, DeviceAxes> axes_;
    MotionReader motion_;
    // Injection thread.
    std::unique_ptr<Connection> inject_;
    std::optional<bool> visible_;
    // Monitors and the lock keys, from any thread.
    std::mutex monitors_mutex_;
    std::unique_ptr<Connection> monitors_conn_;
    // Monitor names by atom, so that a pointer move costs one round trip.
    std::map<Atom, std::string> atom_names_;
    // The display watcher.
    std::unique_ptr<Connection> watch_;
};

const DeviceAxes& X11Backend::axes_of(Connection& raw, int source) {
    auto it = axes_.find(source);
    if (it != axes_.end()) return it->second;
    DeviceAxes axes;
    int n = 0;
    if (XIDeviceInfo* info = XIQueryDevice(raw.get(), source, &n)) {
        // The XTest device reports what its clients post: positions or motion.
        if (info->name && std::string_view(info->name).find("XTEST") != std::string_view::npos)
            axes.kind = DeviceAxes::Kind::Posted;
        for (int i = 0; i < info->num_classes; ++i)
            if (info->classes[i]->type == XIValuatorClass) {
                auto* v = reinterpret_cast<XIValuatorClassInfo*>(info->classes[i]);
                if (v->number > 1 || v->mode != XIModeAbsolute) continue;
                if (axes.kind == DeviceAxes::Kind::Delta) axes.kind = DeviceAxes::Kind::Position;
                (v->number == 0 ? axes.x : axes.y) = AxisRange{v->min, v->max};
            }
        XIFreeDeviceInfo(info);
    }
    return axes_.emplace(source, axes).first->second;
}

// ---- capture: converting raw events

std::optional<Captured> X11Backend::convert(Session& s, XIRawEvent* e) {
    forget_delivered_before(s, e->time);
    switch (e->evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease: return convert_key(s, e);
        case XI_RawButtonPress:
        case XI_RawButtonRelease: return convert_button(s, e);
        case XI_RawMotion: return convert_motion(s, e);
        default: return std::nullopt;
    }
}

Captured X11Backend::captured(EventType type) {
    return Captured{Event{std::chrono::system_clock::now(), type}, {}};
}

std::optional<Captured> X11Backend::convert_key(Session& s, XIRawEvent* e) {
    if (e->flags & XIKeyRepeat) return std::nullopt;
    const bool press = e->evtype == XI_RawKeyPress;
    const auto detail = static_cast<std::uint32_t>(e->detail);
    const bool ours = ledger_.take(press ? Ledger::Kind::KeyPress : Ledger::Kind::KeyRelease, detail, Ledger::Clock::now());
    auto key = corvane::input::routing::key_from_x_keycode(detail);
    if (!key) return std::nullopt;
    Captured c = captured(press ? EventType(KeyPress{*key}) : EventType(KeyRelease{*key}));
    c.meta.injected = ours;
    c.meta.before_hold_change = went_to_hold(s, press ? kCoreKeyPress : kCoreKeyRelease, detail, e->time) != s.held;
    return c;
}

std::optional<Captured> X11Backend::convert_button(Session& s, XIRawEvent* e) {
    const bool press = e->evtype == XI_RawButtonPress;
    const auto detail = static_cast<std::uint32_t>(e->detail);
    const bool ours =
        ledger_.take(press ? Ledger::Kind::ButtonPress : Ledger::Kind::ButtonRelease, detail, Ledger::Clock::now());
    if (detail >= 4 && detail <= 7) {
        if (!press) return std::nullopt;
        std::int64_t dx = detail == 6 ? 1 : (detail == 7 ? -1 : 0);
        std::int64_t dy = detail == 4 ? 1 : (detail == 5 ? -1 : 0);
        Captured c = captured(Wheel{dx, dy});
        c.meta.injected = ours;
        return c;
    }
    const auto button = button_of_x(detail);
    if (!button) return std::nullopt;
    Captured c = captured(press ? EventType(ButtonPress{*button}) : EventType(ButtonRelease{*button}));
    c.meta.injected = ours;
    c.meta.before_hold_change = went_to_hold(s, press ? kCoreButtonPress : kCoreButtonRelease, detail, e->time) != s.held;
    return c;
}

std::optional<Captured> X11Backend::convert_motion(Session& s, XIRawEvent* e) {
    Captured c = captured(MouseMove{});
    // This process's own motion is only recognised: where it put the
    // pointer is of no use to anyone.
    if (ledger_.take(Ledger::Kind::Motion, 0, Ledger::Clock::now())) {
        motion_.forget_pointer();
        c.meta.injected = true;
        return c;
    }
    const double* v = e->valuators.values;
    std::optional<double> x, y;
    for (int i = 0; i < e->valuators.mask_len * 8 && i <= 1; ++i) {
        if (!XIMaskIsSet(e->valuators.mask, i)) continue;
        (i == 0 ? x : y) = *v++;
    }
    Display* d = s.raw.get();
    Window r, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    if (!XQueryPointer(d, s.raw.root(), &r, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    const int screen = DefaultScreen(d);
    // Nothing that came in before the reply moved the pointer since.
    const bool settled = XEventsQueued(d, QueuedAlready) == 0;
    const Motion m = motion_.read(
        e->sourceid, axes_of(s.raw, e->sourceid), x, y,
        {{double(rx), double(ry)}, settled, double(DisplayWidth(d, screen)), double(DisplayHeight(d, screen)), false});
    c.meta.has_delta = m.moves;
    c.meta.delta_x = m.dx;
    c.meta.delta_y = m.dy;
    c.meta.absolute = m.absolute;
    c.event.event_type = m.absolute ? MouseMove{m.at.x, m.at.y} : MouseMove{double(rx), double(ry)};
    return c;
}

// ---- capture: which keys and buttons reached the hold

// A key or button event the server gave the hold reaches the hold
// connection with the raw event's time. It is usually there by the time
// capture reads the raw event; where it is not, a round trip on the hold
// connection makes sure, and its absence then means the event went to
// local applications.
bool X11Backend::went_to_hold(Session& s, int core_type, std::uint32_t detail, Time time) {
    if (!s.held && s.delivered.empty()) return false;
    auto take = [&] {
        auto it = std::find_if(s.delivered.begin(), s.delivered.end(), [&](const Delivered& d) {
            return d.type == core_type && d.detail == detail && d.time == time;
        });
        if (it == s.delivered.end()) return false;
        s.delivered.erase(it);
        return true;
    };
    s.hold_readable = true;
    read_hold_events(s);
    if (take()) return true;
    XSync(s.hold.get(), False);
    read_hold_events(s);
    return take();
}

// What reached the hold before `time` belongs to raw events already read.
void X11Backend::forget_delivered_before(Session& s, Time time) {
    while (!s.delivered.empty() && s.delivered.front().time < time) s.delivered.pop_front();
}

// What Xlib has queued, after reading the socket only when `readable`:
// an attempt on an empty socket costs a system call per event.
bool queued(const Connection& c, bool& readable) {
    if (c.lost()) return false;
    if (std::exchange(readable, false)) return XEventsQueued(c.get(), QueuedAfterReading) > 0;
    return XEventsQueued(c.get(), QueuedAlready) > 0;
}

void X11Backend::read_hold_events(Session& s) {
    while (queued(s.hold, s.hold_readable)) {
        XEvent ev;
        XNextEvent(s.hold.get(), &ev);
        if (ev.type == kCoreKeyPress || ev.type == kCoreKeyRelease) {
            note_delivered(s, {ev.type, ev.xkey.keycode, ev.xkey.time});
        } else if (ev.type == kCoreButtonPress || ev.type == kCoreButtonRelease) {
            note_delivered(s, {ev.type, ev.xbutton.button, ev.xbutton.time});
        } else if (ev.type == MapNotify) {
            s.locker |= s.held && covers_screen(s.hold, ev.xmap);
        } else if (s.saver_event >= 0 && ev.type == s.saver_event) {
            s.locker |= s.held && reinterpret_cast<const XScreenSaverNotifyEvent&>(ev).state == ScreenSaverOn;
        }
    }
}

void X11Backend::note_delivered(Session& s, Delivered d) {
    if (s.delivered.size() >= kDeliveredLimit) s.delivered.pop_front();
    s.delivered.push_back(d);
}

// ---- capture: the hold

// Raw events reach every selecting client whatever the grabs from XI 2.1 on.
std::optional<GrabError> X11Backend::open_session(Session& s) {
    if (!s.raw.get()) return GrabError{GrabErrorKind::MissingDisplayError};
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(s.raw.get(), "XInputExtension", &s.xi_opcode, &event, &error) ||
        XIQueryVersion(s.raw.get(), &major, &minor) != Success || (major == 2 && minor < 1))
        return GrabError{GrabErrorKind::EventTapError};
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion})
        XISetMask(bits, type);
    tl_last_error = 0;
    XISelectEvents(s.raw.get(), s.raw.root(), &mask, 1);
    XSync(s.raw.get(), False);
    if (tl_last_error || s.raw.lost()) return GrabError{GrabErrorKind::EventTapError};
    if (!s.hold.get()) return GrabError{GrabErrorKind::LoopSourceError};
    watch_for_lockers(s);
    return std::nullopt;
}

// A screen locker is started by the screen saver, or maps a window over the
// whole screen before it grabs (watched while the hold is taken).
void X11Backend::watch_for_lockers(Session& s) {
    Display* d = s.hold.get();
    int event = 0, error = 0;
    if (XScreenSaverQueryExtension(d, &event, &error)) {
        s.saver_event = event + ScreenSaverNotify;
        XScreenSaverSelectInput(d, s.hold.root(), ScreenSaverNotifyMask);
    }
    XSync(d, False);
}

std::optional<GrabError> X11Backend::take_hold(Session& s) {
    Display* d = s.hold.get();
    // Before the grab, so that a locker's window mapped meanwhile is seen.
    XSelectInput(d, s.hold.root(), SubstructureNotifyMask);
    // Buttons only: the hold's own motion events would cost a read each.
    int p = XGrabPointer(d, s.hold.root(), False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync,
                         None, None, CurrentTime);
    if (p != GrabSuccess) {
        XSelectInput(d, s.hold.root(), NoEventMask);
        return GrabError{GrabErrorKind::MouseHookError, static_cast<std::uint32_t>(p)};
    }
    int k = XGrabKeyboard(d, s.hold.root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (k != GrabSuccess) {
        XUngrabPointer(d, CurrentTime);
        XSelectInput(d, s.hold.root(), NoEventMask);
        XSync(d, False);
        return GrabError{GrabErrorKind::KeyHookError, static_cast<std::uint32_t>(k)};
    }
    s.held = true;
    return std::nullopt;
}

// What reached the hold until it ended is kept for the raw events still to read.
void X11Backend::drop_hold(Session& s) {
    if (!s.held || !s.hold) return;
    XUngrabKeyboard(s.hold.get(), CurrentTime);
    XUngrabPointer(s.hold.get(), CurrentTime);
    // Windows mapped from now on wake capture no more.
    XSelectInput(s.hold.get(), s.hold.root(), NoEventMask);
    XSync(s.hold.get(), False);
    s.held = false;
    read_hold_events(s);
}

bool X11Backend::hold(bool exclusive) {
    exclusive_.store(exclusive);
    Session* s = session_;
    if (!s) {
        wake();
        return true;
    }
    if (!exclusive) drop_hold(*s);
    else if (!s->held && take_hold(*s)) {
        exclusive_.store(false);
        return false;
    }
    return true;
}

// What set_exclusive asked for from another thread.
std::optional<GrabError> X11Backend::follow_wanted_hold(Session& s) {
    const bool want = exclusive_.load();
    if (want && !s.held) return take_hold(s);
    if (!want && s.held) drop_hold(s);
    return std::nullopt;
}

// The hold goes at once, and routing hears of it as an event of its own.
void X11Backend::give_way_to_locker(Session& s, const Callback& callback) {
    s.locker = false;
    if (!s.held) return;
    exclusive_.store(false);
    drop_hold(s);
    Window r, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(s.raw.get(), s.raw.root(), &r, &child, &rx, &ry, &wx, &wy, &mask);
    Captured c = captured(MouseMove{double(rx), double(ry)});
    c.meta.locking = true;
    (void)callback(c);
}

// ---- capture: the loop

void X11Backend::read_raw_events(Session& s, const Callback& callback) {
    Display* d = s.raw.get();
    while (queued(s.raw, s.raw_readable)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != s.xi_opcode) continue;
        if (!XGetEventData(d, &ev.xcookie)) continue;
        auto c = convert(s, static_cast<XIRawEvent*>(ev.xcookie.data));
        XFreeEventData(d, &ev.xcookie);
        if (!c) continue;
        const Verdict verdict = callback(*c);
        if (const auto* to = std::get_if<MoveTo>(&verdict)) {
            XWarpPointer(d, None, s.raw.root(), 0, 0, 0, 0, static_cast<int>(std::lround(to->x)),
                         static_cast<int>(std::lround(to->y)));
            XFlush(d);
        }
    }
}

// Events, a broken connection and every change of what the loop acts on
// (stop_grab, set_exclusive) end the wait: no timeout.
void X11Backend::wait_for_events(Session& s) {
    XFlush(s.hold.get());
    // Events that a reply brought in are read before any wait.
    if (XEventsQueued(s.raw.get(), QueuedAlready) > 0 || XEventsQueued(s.hold.get(), QueuedAlready) > 0) return;
    pollfd fds[3] = {{ConnectionNumber(s.raw.get()), POLLIN, 0},
                     {ConnectionNumber(s.hold.get()), POLLIN, 0},
                     {wake_, POLLIN, 0}};
    if (poll(fds, 3, -1) > 0 && (fds[2].revents & POLLIN)) take(wake_);
    s.raw_readable = fds[0].revents & POLLIN;
    s.hold_readable = fds[1].revents & POLLIN;
    for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLHUP | POLLERR))) continue;
        // Let Xlib notice the broken connection.
        Display* d = i == 0 ? s.raw.get() : s.hold.get();
        XNoOp(d);
        XFlush(d);
        XPending(d);
    }
}

std::optional<GrabError> X11Backend::grab(Callback callback) {
    if (stopped_.load()) return std::nullopt;
    Session s(name_);
    if (auto failed = open_session(s)) return failed;
    session_ = &s;
    std::optional<GrabError> result;
    while (!stopped_.load()) {
        if (s.raw.lost() || s.hold.lost()) {
            result = GrabError{GrabErrorKind::IoError};
            break;
        }
        if ((result = follow_wanted_hold(s))) break;
        read_hold_events(s);
        if (s.locker) give_way_to_locker(s, callback);
        read_raw_events(s, callback);
        if (!s.raw.lost()) wait_for_events(s);
    }
    session_ = nullptr;
    drop_hold(s);
    return result;
}

// ---- injection

void X11Backend::post_button(Display* d, std::uint32_t button, bool press) {
    ledger_.note(press ? Ledger::Kind::ButtonPress : Ledger::Kind::ButtonRelease, button, Ledger::Clock::now());
    XTestFakeButtonEvent(d, button, press ? True : False, CurrentTime);
}

bool X11Backend::can_inject() {
    // A server out of reach is a failed post, not a refusal.
    if (!ensure(inject_, name_)) return true;
    if (!inject_->xtest) {
        int event = 0, error = 0, major = 0, minor = 0;
        inject_->xtest = XTestQueryExtension(inject_->get(), &event, &error, &major, &minor) != 0;
    }
    return *inject_->xtest;
}

Posted X11Backend::simulate(const EventType& event) {
    if (!ensure(inject_, name_) || !can_inject()) return Posted::SimulateError;
    Display* d = inject_->get();
    const auto now = Ledger::Clock::now();
    Posted out = std::visit(
        [&](const auto& e) -> Posted {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, KeyPress> || std::is_same_v<T, KeyRelease>) {
                auto code = corvane::input::routing::x_keycode_from_key(e.key);
                if (!code) return Posted::Unsupported;
                constexpr bool press = std::is_same_v<T, KeyPress>;
                ledger_.note(press ? Ledger::Kind::KeyPress : Ledger::Kind::KeyRelease, *code, now);
                XTestFakeKeyEvent(d, *code, press ? True : False, CurrentTime);
            } else if constexpr (std::is_same_v<T, ButtonPress> || std::is_same_v<T, ButtonRelease>) {
                auto button = x_button_of(e.button);
                if (!button) return Posted::Unsupported;
                post_button(d, *button, std::is_same_v<T, ButtonPress>);
            } else if constexpr (std::is_same_v<T, MouseMove>) {
                if (!std::isfinite(e.x) || !std::isfinite(e.y)) return Posted::Unsupported;
                auto px = static_cast<int>(std::clamp(std::lround(e.x), -32768L, 32767L));
                auto py = static_cast<int>(std::clamp(std::lround(e.y), -32768L, 32767L));
                ledger_.note(Ledger::Kind::Motion, 0, now);
                XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
            } else {
                auto clicks = [](std::int64_t v) {
                    return v < 0 ? (v < -kMaxWheelClicks ? kMaxWheelClicks : -v) : std::min(v, kMaxWheelClicks);
                };
                for (std::int64_t i = 0; i < clicks(e.delta_y); ++i) {
                    std::uint32_t b = e.delta_y > 0 ? 4 : 5;
                    post_button(d, b, true);
                    post_button(d, b, false);
                }
                for (std::int64_t i = 0; i < clicks(e.delta_x); ++i) {
                    std::uint32_t b = e.delta_x > 0 ? 6 : 7;
                    post_button(d, b, true);
                    post_button(d, b, false);
                }
            }
            return Posted::Yes;
        },
        event);
    XFlush(d);
    return inject_->lost() ? Posted::SimulateError : out;
}

int X11Backend::warp(double x, double y) {
    if (!ensure(inject_, name_)) return 1;
    if (!std::isfinite(x) || !std::isfinite(y)) return 2;
    XWarpPointer(inject_->get(), None, inject_->root(), 0, 0, 0, 0, static_cast<int>(std::lround(x)),
                 static_cast<int>(std::lround(y)));
    XFlush(inject_->get());
    return inject_->lost() ? 1 : 0;
}

void X11Backend::set_cursor_visible(bool visible) {
    if (visible_ == visible && inject_ && *inject_) return;
    if (!ensure(inject_, name_)) {
        // The cursor a lost connection hid is shown again by the server.
        visible_.reset();
        return;
    }
    if (visible) XFixesShowCursor(inject_->get(), inject_->root());
    else XFixesHideCursor(inject_->get(), inject_->root());
    XFlush(inject_->get());
    visible_ = visible;
}

std::optional<std::pair<double, double>> X11Backend::pointer_position() {
    if (!ensure(inject_, name_)) return std::nullopt;
    Window r, child;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!XQueryPointer(inject_->get(), inject_->root(), &r, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return std::pair{double(rx), double(ry)};
}

// X keeps no client's posted input apart: whatever is down is released
// through XTest, which lets a release through only for what its own
// devices hold.
void X11Backend::release_posted() {
    if (!ensure(inject_, name_) || !can_inject()) return;
    Display* d = inject_->get();
    const auto now = Ledger::Clock::now();
    char keys[32];
    XQueryKeymap(d, keys);
    for (unsigned code = 8; code < 256; ++code) {
        if (!((keys[code / 8] >> (code % 8)) & 1)) continue;
        ledger_.note(Ledger::Kind::KeyRelease, code, now);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
    }
    int pointer = 0;
    Window r, child;
    double rx, ry, wx, wy;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    if (XIGetClientPointer(d, None, &pointer) &&
        XIQueryPointer(d, pointer, inject_->root(), &r, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group)) {
        for (int b = 1; b < buttons.mask_len * 8 && b < 256; ++b)
            if (XIMaskIsSet(buttons.mask, b) && (b < 4 || b > 7)) post_button(d, static_cast<std::uint32_t>(b), false);
        XFree(buttons.mask);
    }
    XFlush(d);
}

std::uint32_t X11Backend::num_lock_mask(Display* d) { return XkbKeysymToModifiers(d, XK_Num_Lock); }

void X11Backend::set_lock_state(LockState state) {
    if (!ensure(inject_, name_)) return;
    Display* d = inject_->get();
    const std::uint32_t num = num_lock_mask(d);
    const std::uint32_t values = (state.caps ? LockMask : 0) | (state.num ? num : 0);
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask | num, values);
    XFlush(d);
}

std::optional<LockState> X11Backend::lock_state() {
    std::lock_guard lock(monitors_mutex_);
    if (!ensure(monitors_conn_, name_)) return std::nullopt;
    Display* d = monitors_conn_->get();
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return std::nullopt;
    return LockState{(state.locked_mods & LockMask) != 0, (state.locked_mods & num_lock_mask(d)) != 0};
}

std::vector<Monitor> X11Backend::monitors() {
    std::lock_guard lock(monitors_mutex_);
    if (!(monitors_conn_ && *monitors_conn_)) atom_names_.clear();
    if (!ensure(monitors_conn_, name_)) return {};
    Display* d = monitors_conn_->get();
    std::vector<Monitor> out;
    int event = 0, error = 0, n = 0;
    if (XRRQueryExtension(d, &event, &error)) {
        if (XRRMonitorInfo* list = XRRGetMonitors(d, monitors_conn_->root(), True, &n)) {
            for (int i = 0; i < n; ++i) {
                const auto& m = list[i];
                if (m.width <= 0 || m.height <= 0) continue;
                auto known = atom_names_.find(m.name);
                if (known == atom_names_.end()) {
                    char* atom = m.name ? XGetAtomName(d, m.name) : nullptr;
                    known = atom_names_.emplace(m.name, atom ? atom : "").first;
                    if (atom) XFree(atom);
                }
                out.push_back(Monitor{std::to_string(m.name), known->second, m.x, m.y,
                                      static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height),
                                      m.primary != 0});
            }
            XRRFreeMonitors(list);
        }
    }
    if (out.empty() && !monitors_conn_->lost()) {
        // A server without RandR monitors still has its screen.
        int s = DefaultScreen(d);
        out.push_back(Monitor{"0", "screen", 0, 0, static_cast<std::uint32_t>(DisplayWidth(d, s)),
                              static_cast<std::uint32_t>(DisplayHeight(d, s)), true});
    }
    if (monitors_conn_->lost()) return {};
    return out;
}

bool X11Backend::wait_for_display_change(std::optional<std::chrono::milliseconds> timeout) {
    const int limit = timeout ? static_cast<int>(timeout->count()) : -1;
    if (!watch_ || !*watch_) {
        if (!ensure(watch_, name_)) {
            // No server to watch: try again after the timeout, or a second.
            pollfd fd{watch_wake_, POLLIN, 0};
            if (poll(&fd, 1, timeout ? limit : 1000) > 0) take(watch_wake_);
            return false;
        }
        // Outputs, CRTCs and the screen's size tell of their changes through
        // RandR; a monitor set or removed (RRSetMonitor) only through the
        // root window's ConfigureNotify.
        int event = 0, error = 0;
        if (XRRQueryExtension(watch_->get(), &event, &error))
            XRRSelectInput(watch_->get(), watch_->root(),
                           RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        XSelectInput(watch_->get(), watch_->root(), StructureNotifyMask);
        XFlush(watch_->get());
        // What changed before the connection watched is read anew.
        return true;
    }
    Display* d = watch_->get();
    bool changed = false;
    auto drain = [&] {
        while (!watch_->lost() && XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            changed = true;
        }
    };
    drain();
    if (changed) return true;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {watch_wake_, POLLIN, 0}};
    if (poll(fds, 2, limit) > 0) {
        if (fds[1].revents & POLLIN) take(watch_wake_);
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) drain();
    }
    return changed;
}

}  // namespace

std::unique_ptr<Backend> make_x11_backend(std::string display) {
    return std::make_unique<X11Backend>(std::move(display));
}

}  // namespace kestrin
