#include "kestrin/x11.hpp"

#include "input/routing/keys.hpp"
#include "kestrin/ledger.hpp"
#include "kestrin/motion.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// X.h names event codes as kestrin names its events.
#undef KeyPress
#undef KeyRelease
#undef ButtonPress
#undef ButtonRelease

#include <algorithm>
#include <atomic>
#include <cmath>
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

std::optional<std::uint32_t> x_button_of(Button b) {
    if (b.is_unknown()) return std::nullopt;
    switch (b.name()) {
        case ButtonName::Left: return 1;
        case ButtonName::Middle: return 2;
        case ButtonName::Right: return 3;
        default: return std::nullopt;
    }
}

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

    bool can_inject() override;
    Posted simulate(const EventType& event) override;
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
    std::optional<Captured> convert(Connection& raw, XIRawEvent* e);
    const DeviceAxes& axes_of(Connection& raw, int source);
    void post_button(Display* d, std::uint32_t button, bool press);

    const std::string name_;
    const int wake_;
    const int watch_wake_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> exclusive_{false};
    Ledger ledger_;

    // Capture thread.
    std::map<int, DeviceAxes> axes_;
    MotionReader motion_;
    // Injection thread.
    std::unique_ptr<Connection> inject_;
    std::optional<bool> visible_;
    // Monitors, from any thread.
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

std::optional<Captured> X11Backend::convert(Connection& raw, XIRawEvent* e) {
    const auto now = Ledger::Clock::now();
    Captured c{Event{std::chrono::system_clock::now(), MouseMove{}}, {}};
    const auto detail = static_cast<std::uint32_t>(e->detail);
    switch (e->evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease: {
            if (e->flags & XIKeyRepeat) return std::nullopt;
            const bool press = e->evtype == XI_RawKeyPress;
            auto key = corvane::input::routing::key_from_x_keycode(detail);
            const bool ours = ledger_.take(press ? Ledger::Kind::KeyPress : Ledger::Kind::KeyRelease, detail, now);
            if (!key) return std::nullopt;
            c.event.event_type = press ? EventType(KeyPress{*key}) : EventType(KeyRelease{*key});
            c.meta.injected = ours;
            return c;
        }
        case XI_RawButtonPress:
        case XI_RawButtonRelease: {
            const bool press = e->evtype == XI_RawButtonPress;
            const bool ours =
                ledger_.take(press ? Ledger::Kind::ButtonPress : Ledger::Kind::ButtonRelease, detail, now);
            c.meta.injected = ours;
            if (detail >= 4 && detail <= 7) {
                if (!press) return std::nullopt;
                std::int64_t dx = detail == 6 ? 1 : (detail == 7 ? -1 : 0);
                std::int64_t dy = detail == 4 ? 1 : (detail == 5 ? -1 : 0);
                c.event.event_type = Wheel{dx, dy};
                return c;
            }
            // The middle and extra buttons stay with this computer.
            if (detail != 1 && detail != 3) return std::nullopt;
            Button b(detail == 1 ? ButtonName::Left : ButtonName::Right);
            c.event.event_type = press ? EventType(ButtonPress{b}) : EventType(ButtonRelease{b});
            return c;
        }
        case XI_RawMotion: {
            const bool ours = ledger_.take(Ledger::Kind::Motion, 0, now);
            c.meta.injected = ours;
            const double* v = e->valuators.values;
            std::optional<double> x, y;
            for (int i = 0; i < e->valuators.mask_len * 8 && i <= 1; ++i) {
                if (!XIMaskIsSet(e->valuators.mask, i)) continue;
                (i == 0 ? x : y) = *v++;
            }
            Window r, child;
            int rx = 0, ry = 0, wx, wy;
            unsigned mask;
            if (!XQueryPointer(raw.get(), raw.root(), &r, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
            const int screen = DefaultScreen(raw.get());
            // Nothing that came in before the reply moved the pointer since.
            const bool settled = XEventsQueued(raw.get(), QueuedAlready) == 0;
            const Motion m = motion_.read(e->sourceid, axes_of(raw, e->sourceid), x, y,
                                          {{double(rx), double(ry)},
                                           settled,
                                           double(DisplayWidth(raw.get(), screen)),
                                           double(DisplayHeight(raw.get(), screen)),
                                           ours});
            c.meta.has_delta = m.moves;
            c.meta.delta_x = m.dx;
            c.meta.delta_y = m.dy;
            c.meta.absolute = m.absolute;
            c.event.event_type = m.absolute ? MouseMove{m.at.x, m.at.y} : MouseMove{double(rx), double(ry)};
            return c;
        }
        default: return std::nullopt;
    }
}

std::optional<GrabError> X11Backend::grab(Callback callback) {
    if (stopped_.load()) return std::nullopt;
    Connection raw(name_);
    if (!raw.get()) return GrabError{GrabErrorKind::MissingDisplayError};
    // Raw events reach every selecting client whatever the grabs from XI 2.1 on.
    int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(raw.get(), "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(raw.get(), &major, &minor) != Success || (major == 2 && minor < 1))
        return GrabError{GrabErrorKind::EventTapError};
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion})
        XISetMask(bits, type);
    tl_last_error = 0;
    XISelectEvents(raw.get(), raw.root(), &mask, 1);
    XSync(raw.get(), False);
    if (tl_last_error || raw.lost()) return GrabError{GrabErrorKind::EventTapError};

    Connection hold(name_);
    if (!hold.get()) return GrabError{GrabErrorKind::LoopSourceError};
    bool held = false;
    auto release = [&] {
        if (!held || !hold) return;
        XUngrabKeyboard(hold.get(), CurrentTime);
        XUngrabPointer(hold.get(), CurrentTime);
        XSync(hold.get(), False);
        held = false;
    };

    std::optional<GrabError> result;
    while (!stopped_.load()) {
        if (raw.lost() || hold.lost()) {
            result = GrabError{GrabErrorKind::IoError};
            break;
        }
        const bool want = exclusive_.load();
        if (want && !held) {
            int p =
                XGrabPointer(hold.get(), hold.root(), False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                             GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
            if (p != GrabSuccess) {
                result = GrabError{GrabErrorKind::MouseHookError, static_cast<std::uint32_t>(p)};
                break;
            }
            held = true;
            int k = XGrabKeyboard(hold.get(), hold.root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
            if (k != GrabSuccess) {
                result = GrabError{GrabErrorKind::KeyHookError, static_cast<std::uint32_t>(k)};
                break;
            }
        } else if (!want && held) {
            release();
        }
        while (XPending(hold.get())) {
            XEvent ignored;
            XNextEvent(hold.get(), &ignored);
        }
        while (!raw.lost() && XPending(raw.get())) {
            XEvent ev;
            XNextEvent(raw.get(), &ev);
            if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode) continue;
            if (!XGetEventData(raw.get(), &ev.xcookie)) continue;
            auto captured = convert(raw, static_cast<XIRawEvent*>(ev.xcookie.data));
            XFreeEventData(raw.get(), &ev.xcookie);
            if (!captured) continue;
            Verdict verdict = callback(*captured);
            if (const auto* to = std::get_if<MoveTo>(&verdict)) {
                XWarpPointer(raw.get(), None, raw.root(), 0, 0, 0, 0, static_cast<int>(std::lround(to->x)),
                             static_cast<int>(std::lround(to->y)));
                XFlush(raw.get());
            }
        }
        if (raw.lost()) continue;
        XFlush(hold.get());
        pollfd fds[3] = {
            {ConnectionNumber(raw.get()), POLLIN, 0}, {ConnectionNumber(hold.get()), POLLIN, 0}, {wake_, POLLIN, 0}};
        // Events, a broken connection and every change of what the loop
        // acts on (stop_grab, set_exclusive) end the wait: no timeout.
        if (poll(fds, 3, -1) > 0 && (fds[2].revents & POLLIN)) take(wake_);
        for (int i = 0; i < 2; ++i)
            if (fds[i].revents & (POLLHUP | POLLERR)) {
                // Let Xlib notice the broken connection.
                XNoOp(i == 0 ? raw.get() : hold.get());
                XFlush(i == 0 ? raw.get() : hold.get());
                XPending(i == 0 ? raw.get() : hold.get());
            }
    }
    release();
    return result;
}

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
