#include "input/sharing.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"
#include "input/routing/displays.hpp"
#include "input/routing/keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace corvane::input {

namespace {

using kestrin::Captured;
using kestrin::EventType;
using kestrin::Verdict;
using protocol::Key;
using protocol::KeyName;
using protocol::RemoteInput;
using routing::Edge;

constexpr std::uint64_t kEchoWindowMs = 12;
constexpr auto kScreenshotPause = std::chrono::milliseconds(12);
constexpr auto kRetryStep = std::chrono::milliseconds(100);
constexpr int kRetrySteps = 20;
// How often a test's display watcher looks, on its manual clock.
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);
// How often the member that has input is asked whether it still answers.
constexpr auto kKeepAlivePeriod = std::chrono::milliseconds(250);
// Queued injections past which pointer moves coalesce.
constexpr std::size_t kInjectionBacklog = 256;

double clamp01(double v) { return v >= 0 ? (v <= 1 ? v : 1) : 0; }
Point centre_of(const ScreenBounds& b) { return {b.x + b.width * 0.5, b.y + b.height * 0.5}; }

// The key or button an event presses (true) or releases.
std::optional<std::pair<HeldInput, bool>> held_change(const EventType& e) {
    if (const auto* k = std::get_if<kestrin::KeyPress>(&e)) return std::pair{HeldInput(k->key), true};
    if (const auto* k = std::get_if<kestrin::KeyRelease>(&e)) return std::pair{HeldInput(k->key), false};
    if (const auto* b = std::get_if<kestrin::ButtonPress>(&e)) return std::pair{HeldInput(b->button), true};
    if (const auto* b = std::get_if<kestrin::ButtonRelease>(&e)) return std::pair{HeldInput(b->button), false};
    return std::nullopt;
}

RemoteInput as_input(const HeldInput& h, bool down) {
    if (const auto* k = std::get_if<Key>(&h)) return protocol::KeyInput{*k, down};
    return protocol::ButtonInput{std::get<protocol::Button>(h), down};
}

bool pressed_again(const HeldInput& h) {
    const auto* k = std::get_if<Key>(&h);
    return !k || !routing::is_not_pressed_again(*k);
}

bool is_key(const HeldInput& h, KeyName name) {
    const auto* k = std::get_if<Key>(&h);
    return k && !k->is_unknown() && k->name() == name;
}

std::vector<routing::PhysicalDisplay> physical(const std::vector<kestrin::Monitor>& monitors) {
    std::vector<routing::PhysicalDisplay> out;
    out.reserve(monitors.size());
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        out.push_back({m.id, routing::display_name("", m.name, i), m.x, m.y, m.width, m.height, m.primary});
    }
    return out;
}

}  // namespace

BoundsOutcome update_screen_bounds(RouterState& r, const ScreenBounds& bounds, std::string_view own_id,
                                   std::optional<Point> pointer) {
    if (bounds == r.bounds) return {};
    r.bounds = bounds;
    if (r.target == own_id) {
        Point p = pointer.value_or(r.last_pointer);
        auto axis = [](double p, double o, double w, double& last, double& pos) {
            double hi = std::max(o + w - 1, o);
            last = std::clamp(p, o, hi);
            pos = clamp01((last - o) / std::max(w, 1.0));
        };
        axis(p.x, bounds.x, bounds.width, r.last_pointer.x, r.position.x);
        axis(p.y, bounds.y, bounds.height, r.last_pointer.y, r.position.y);
        return {BoundsChange::WhileLocal, {}};
    }
    r.target = std::string(own_id);
    r.position = {0.5, 0.5};
    r.last_pointer = centre_of(bounds);
    return {BoundsChange::WhileRemote, r.last_pointer};
}

void follow_local_id(RouterState& r, std::string_view own_id) {
    if (r.local_id == own_id) return;
    if (r.target == r.local_id) r.target = std::string(own_id);
    r.local_id = std::string(own_id);
}

std::optional<Point> reset_failed_route(RouterState& r, std::string_view own_id, std::string_view failed_id) {
    if (r.target != failed_id || r.target == own_id) return std::nullopt;
    r.target = std::string(own_id);
    r.position = {0.5, 0.5};
    r.last_pointer = centre_of(r.bounds);
    return r.last_pointer;
}

InputSharing::InputSharing(Host& host, kestrin::Backend& backend, Options options)
    : host_(host), backend_(backend), options_(std::move(options)) {
    reset_router();
}

InputSharing::~InputSharing() { stop(); }

void InputSharing::reset_router() {
    const std::string id = host_.identity().id;
    const ScreenBounds bounds = refresh_desktop();
    std::lock_guard lock(router_mutex_);
    router_ = RouterState{id, id, {}, {}, {0.5, 0.5}, centre_of(bounds), bounds};
}

RouterState InputSharing::router_copy() const {
    std::lock_guard lock(router_mutex_);
    return router_;
}

std::uint64_t InputSharing::now_ms() const { return host_.clock().wall_ms(); }

void InputSharing::sleep_for(std::chrono::milliseconds d) {
    if (options_.sleep) options_.sleep(d);
    else std::this_thread::sleep_for(d);
}

// Every heartbeat asks: while the watcher keeps the displays, no round trip
// to the desktop for each.
std::vector<DisplayInfo> InputSharing::display_topology() const {
    if (watching_.load()) {
        std::lock_guard lock(desktop_mutex_);
        if (!topology_.empty()) return topology_;
    }
    return routing::display_topology_from(physical(backend_.monitors()));
}

ScreenBounds InputSharing::desktop_bounds() const {
    std::lock_guard lock(desktop_mutex_);
    return desktop_.bounds;
}

InputSharing::Desktop InputSharing::desktop() const {
    std::lock_guard lock(desktop_mutex_);
    return desktop_;
}

// Reads the monitors once for every event that needs them until the next
// change: each pixel rectangle (to its last pixel) in the cell the layout
// gives it.
ScreenBounds InputSharing::refresh_desktop() {
    const auto displays = physical(backend_.monitors());
    Desktop d{routing::desktop_bounds_from(displays), {}};
    auto topology = routing::display_topology_from(displays);
    const auto cells = routing::display_places(topology).places;
    for (std::size_t i = 0; i < topology.size(); ++i) {
        auto m = std::find_if(displays.begin(), displays.end(),
                              [&](const routing::PhysicalDisplay& p) { return p.id == topology[i].id; });
        if (m == displays.end()) continue;
        d.places.push_back({{double(m->x), double(m->y), std::max(double(m->width) - 1, 0.0),
                             std::max(double(m->height) - 1, 0.0)},
                            cells[i].cell});
    }
    if (d.places.empty())
        d.places.push_back({{d.bounds.x, d.bounds.y, d.bounds.width - 1, d.bounds.height - 1}, {0, 0}});
    std::lock_guard lock(desktop_mutex_);
    desktop_ = std::move(d);
    topology_ = std::move(topology);
    return desktop_.bounds;
}

// Read in place, on every local move: no copy of the monitors.
std::optional<routing::Leaving> InputSharing::leaving_here(routing::Spot from, routing::Spot to,
                                                           routing::Spot push) const {
    std::lock_guard lock(desktop_mutex_);
    return routing::local_leaving(desktop_.places, from, to, push);
}

// Where the pointer comes home across `entered` at `entry` along it: just
// inside the monitor at that side.
routing::Spot InputSharing::local_entry(Edge entered, double entry) const {
    const Desktop d = desktop();
    const auto on = routing::place_on_side(d.places, entered, entry);
    return routing::entry_in(d.places[on->display].rect, entered, on->share);
}

std::vector<DisplayInfo> InputSharing::member_displays(const std::string& id) const {
    for (auto& node : host_.layout())
        if (node.device_id == id) return std::move(node.displays);
    return {};
}

// ------------------------------------------------------------------ threads

Status InputSharing::start() {
    if (started_.exchange(true)) return {};
    open_injection_queue();
    reset_router();
    auto run = [this](const auto& name, void (InputSharing::*loop)()) {
        return start_thread(threads_.emplace_back(), [this, &name, loop] {
            name_this_thread(name);
            (this->*loop)();
        });
    };
    auto started = run("corvane-inject", &InputSharing::injection_loop)
                       .and_then([&] { return run("corvane-display", &InputSharing::watcher_loop); })
                       .and_then([&] { return run("corvane-sender", &InputSharing::sender_loop); })
                       .and_then([&] { return run("corvane-alive", &InputSharing::keep_alive_loop); })
                       .and_then([&] { return run("corvane-input", &InputSharing::capture_loop); });
    if (!started) stop();
    return started;
}

void InputSharing::stop() {
    stopping_.store(true);
    backend_.stop_grab();
    backend_.wake_display_watch();
    channels_.close();
    {
        std::lock_guard lock(injection_mutex_);
        injection_closed_ = true;
        injection_ready_.notify_all();
    }
    {
        std::lock_guard lock(alive_mutex_);
        alive_wake_.notify_all();
    }
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    // Only the connection that hid the pointer can show it, and the
    // injection thread that owns it is gone.
    if (!threads_.empty()) backend_.set_cursor_visible(true);
    threads_.clear();
}

bool InputSharing::runs_on_this_thread() const {
    return std::any_of(threads_.begin(), threads_.end(),
                       [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
}

void InputSharing::open_injection_queue() {
    std::lock_guard lock(injection_mutex_);
    injection_open_ = true;
}

std::vector<InjectionWork> InputSharing::drain_injection() {
    std::lock_guard lock(injection_mutex_);
    std::vector<InjectionWork> out(injection_.begin(), injection_.end());
    injection_.clear();
    return out;
}

void InputSharing::queue_transition(RouteTransition transition) {
    {
        std::lock_guard lock(alive_mutex_);
        ++route_changes_;
        alive_wake_.notify_all();
    }
    std::lock_guard lock(injection_mutex_);
    if (!injection_open_) return;
    if (injection_closed_) {
        log::warn("input transition worker stopped unexpectedly");
        return;
    }
    injection_.emplace_back(std::move(transition));
    injection_ready_.notify_one();
}

void InputSharing::queue_injected_input(const RemoteInput& input) {
    std::unique_lock lock(injection_mutex_);
    if (!injection_open_) return;
    if (injection_closed_) {
        lock.unlock();
        if (!stopping_.load()) host_.set_error("Remote input injection stopped unexpectedly");
        return;
    }
    // Only the injection thread posts: a slow X server then holds up that
    // thread alone, never the network's receiver. While that thread is
    // behind, a pointer move replaces the move queued last; keys, buttons
    // and the wheel always queue.
    if (injection_.size() >= kInjectionBacklog && std::holds_alternative<protocol::PointerInput>(input)) {
        auto* last = std::get_if<RemoteInput>(&injection_.back());
        if (last && std::holds_alternative<protocol::PointerInput>(*last)) {
            *last = input;
            return;
        }
    }
    injection_.emplace_back(input);
    injection_ready_.notify_one();
}

void InputSharing::set_pointer_visible(bool visible) { queue_work(PointerVisibility{visible}); }

void InputSharing::queue_work(InjectionWork work) {
    std::lock_guard lock(injection_mutex_);
    if (!injection_open_ || injection_closed_) return;
    injection_.emplace_back(std::move(work));
    injection_ready_.notify_one();
}

void InputSharing::injection_loop() {
    if (!std::exchange(posted_released_, true)) backend_.release_posted();
    for (;;) {
        InjectionWork work;
        {
            std::unique_lock lock(injection_mutex_);
            injection_ready_.wait(lock, [&] { return injection_closed_ || !injection_.empty(); });
            if (injection_.empty()) return;
            work = std::move(injection_.front());
            injection_.pop_front();
        }
        apply(work);
    }
}

void InputSharing::begin_capture_attempt() { first_event_ = std::make_shared<std::atomic<bool>>(true); }

void InputSharing::capture_loop() {
    for (;;) {
        begin_capture_attempt();
        auto result = backend_.grab([this](const Captured& c) {
            std::optional<kestrin::Verdict> verdict;
            {
                // The sender is woken only for what cannot go at once.
                SenderChannels::Quiet quiet;
                verdict = route_event(c);
            }
            // This computer's own events queue nothing.
            if (!c.meta.injected) send_queued_now();
            return *verdict;
        });
        if (stopping_.load() || host_.quitting()) return;
        note_capture_result(result);
        for (int i = 0; i < kRetrySteps; ++i) {
            if (stopping_.load() || host_.quitting()) return;
            sleep_for(kRetryStep);
        }
    }
}

void InputSharing::note_capture_result(const std::optional<kestrin::GrabError>& result) {
    if (!result) return;
    std::string message = fmt::format("{} {}", kCaptureErrorPrefix, kestrin::debug_text(*result));
    if (last_capture_error_ != message) {
        host_.set_error(message);
        last_capture_error_ = message;
    }
    // Whatever held the desktop is gone: input comes home, shown, and the
    // member releases what it was given.
    backend_.set_exclusive(false);
    const std::string own = host_.identity().id;
    std::optional<Point> c;
    {
        std::lock_guard lock(router_mutex_);
        follow_local_id(router_, own);
        const std::string target = router_.target;
        c = reset_failed_route(router_, own, target);
        if (c) {
            for (const auto& release : held_releases(router_.held)) channels_.push({target, release});
            router_.held.clear();
            router_.suppressed_keys.clear();
        }
    }
    if (c) queue_transition({own, *c, true, false});
}

// The watcher sleeps until the displays change or the permissions come or
// go (permissions_changed wakes it), whether input is here or at a member.
void InputSharing::watcher_loop() {
    struct Watching {
        std::atomic<bool>& on;
        explicit Watching(std::atomic<bool>& flag) : on(flag) { on.store(true); }
        ~Watching() { on.store(false); }
    } watching(watching_);
    bool pending = false;
    for (;;) {
        if (stopping_.load() || host_.quitting()) return;
        bool changed = true;
        if (options_.sleep) options_.sleep(kWatchPeriod);
        else changed = backend_.wait_for_display_change(std::nullopt);
        if (stopping_.load() || host_.quitting()) return;
        pending = watch_displays_once(pending || changed);
    }
}

void InputSharing::permissions_changed() { backend_.wake_display_watch(); }

bool InputSharing::watch_displays_once(bool displays_changed) {
    const Desktop before = desktop();
    const std::optional<ScreenBounds> read = displays_changed ? std::optional(refresh_desktop()) : std::nullopt;
    // Only a change of monitors can have taken the pointer's away.
    if (read && desktop() != before) queue_work(KeepOnMonitors{});
    const std::string own = host_.identity().id;
    const bool ready = host_.ready();
    BoundsOutcome outcome;
    std::optional<Point> lost;
    {
        std::lock_guard lock(router_mutex_);
        follow_local_id(router_, own);
        const std::string target = router_.target;
        if (ready && read) {
            outcome = update_screen_bounds(router_, *read, own, std::nullopt);
            if (outcome.change == BoundsChange::WhileRemote) queue_held_input_handoff(router_, target, own, own);
        } else if (!ready && (lost = reset_failed_route(router_, own, target))) {
            for (const auto& release : held_releases(router_.held)) channels_.push({target, release});
            router_.held.clear();
        }
    }
    if (lost) queue_transition({own, *lost, true, false});
    if (outcome.change == BoundsChange::WhileLocal) {
        log::info("desktop bounds changed to ({:.1f},{:.1f}) {:.1f}x{:.1f}", read->x, read->y, read->width,
                  read->height);
    } else if (outcome.change == BoundsChange::WhileRemote) {
        log::info("desktop bounds changed while input was remote; reclaimed at {:.1f},{:.1f}", outcome.centre.x,
                  outcome.centre.y);
        queue_transition({own, outcome.centre, true, false});
    }
    // Without the permissions a change waits for them.
    return read && !ready;
}

// The sender takes from the queues only while it holds send_mutex_, as the
// capture thread does when it sends at once, so that events leave in the
// order they were queued.
void InputSharing::sender_loop() {
    while (channels_.wait()) {
        std::lock_guard sending(send_mutex_);
        if (auto next = channels_.try_next(); next && !send_next(std::move(*next))) return;
    }
}

namespace {
const ForMember* member_item(const SenderChannels::Next& next) {
    if (const auto* q = std::get_if<SenderChannels::FromQueue>(&next)) return &q->item;
    if (const auto* p = std::get_if<SenderChannels::FromPointer>(&next)) return &p->item;
    return nullptr;
}
}  // namespace

bool InputSharing::send_next(SenderChannels::Next next) {
    if (std::holds_alternative<SenderChannels::Closed>(next)) return false;
    if (const auto* c = std::get_if<SenderChannels::FromCursor>(&next)) {
        host_.emit_cursor(c->cursor);
        return true;
    }
    const ForMember& item = *member_item(next);
    note_send(next, host_.send_realtime(item.member, protocol::InputEvent{item.input}));
    return true;
}

void InputSharing::send_queued_now() {
    std::unique_lock sending(send_mutex_, std::try_to_lock);
    if (!sending) return;
    while (auto next = channels_.try_next()) {
        const ForMember* item = member_item(*next);
        if (!item) {
            // Closed, or a cursor for this computer's own interface: the sender's.
            channels_.put_back(std::move(*next));
            return;
        }
        auto sent = host_.send_realtime_now(item->member, protocol::InputEvent{item->input});
        if (!sent) {
            channels_.put_back(std::move(*next));
            return;
        }
        note_send(*next, *sent);
    }
}

void InputSharing::note_send(const SenderChannels::Next& next, const Status& sent) {
    if (sent) {
        host_.clear_error_prefix(kSendErrorPrefix);
        return;
    }
    const bool pointer = std::holds_alternative<SenderChannels::FromPointer>(next);
    log::debug("{} event could not be sent: {}", pointer ? "pointer" : "input", sent.error().full());
    reclaim_after_send_failure(member_item(next)->member, sent.error());
}

// While input is on a member, it is asked every kKeepAlivePeriod whether it
// still answers (a pacing in real time: the deadline of each answer is the
// network's, on the host's clock), and a member that input has just moved to
// at once; while input is home the thread sleeps until the route changes.
void InputSharing::keep_alive_loop() {
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(alive_mutex_);
            seen = route_changes_;
        }
        if (stopping_.load() || host_.quitting()) return;
        const auto next = std::chrono::steady_clock::now() + kKeepAlivePeriod;
        const bool asked = keep_alive_once();
        std::unique_lock lock(alive_mutex_);
        const auto moved = [&] { return stopping_.load() || route_changes_ != seen; };
        if (asked) alive_wake_.wait_until(lock, next, moved);
        else alive_wake_.wait(lock, moved);
    }
}

bool InputSharing::keep_alive_once() {
    const std::string own = host_.identity().id;
    std::string target;
    {
        std::lock_guard lock(router_mutex_);
        follow_local_id(router_, own);
        if (router_.target == own) return false;
        target = router_.target;
    }
    auto alive = host_.keep_alive(target);
    // A program that ends says nothing of the member.
    if (stopping_.load() || host_.quitting()) return true;
    if (!alive) {
        log::info("input returned to this computer: {} stopped answering: {}", target, alive.error().full());
        reclaim_after_send_failure(target, alive.error());
        return true;
    }
    follow_target_displays(target);
    return true;
}

void InputSharing::follow_target_displays(const std::string& target) {
    const auto now = routing::display_places(member_displays(target));
    std::lock_guard lock(router_mutex_);
    RouterState& r = router_;
    if (r.target != target || r.target_places == now) return;
    const auto at = routing::same_pixel(r.target_places, now, {r.position.x, r.position.y});
    r.target_places = now;
    r.position = {at.x, at.y};
    log::info("the displays of {} changed while input was there; the pointer keeps its place on them", target);
}

void InputSharing::reclaim_after_send_failure(const std::string& failed, const Error& error) {
    const std::string own = host_.identity().id;
    std::optional<Point> c;
    {
        std::lock_guard lock(router_mutex_);
        follow_local_id(router_, own);
        c = reset_failed_route(router_, own, failed);
        if (!c) return;
        for (const auto& h : router_.held)
            if (pressed_again(h)) press_again_here(router_, h);
    }
    const std::string name = host_.member_name(failed).value_or("the other computer");
    host_.set_error(fmt::format("{} {} could not be reached ({})", kSendErrorPrefix, name, error.full()));
    queue_transition({own, *c, true, false});
}

// ------------------------------------------------------------------ capture routing

std::optional<std::pair<std::string, double>> InputSharing::neighbor(const std::string& own_id, const std::string& from,
                                                                     Edge side, double along) {
    auto layout = host_.layout();
    if (layout.empty()) return std::nullopt;
    auto eligible = [&](std::string_view id) {
        return id == own_id || (host_.reachable(id) && !host_.is_sharing_paused(id));
    };
    return routing::neighbor_in_layout(layout, from, side, eligible, along);
}


void InputSharing::maybe_revoke_stream_on_physical_input(const std::string& own_id) {
    auto lease = host_.video_lease();
    if (lease && lease->target_device_id == own_id && lease->viewer_device_id != own_id)
        host_.revoke_video("Physical input occurred on the streamed computer");
}

void InputSharing::queue_held_input_handoff(RouterState& r, const std::string& from, const std::string& to,
                                            const std::string& own_id, const std::vector<RemoteInput>& first,
                                            const std::optional<HeldInput>& let_go) {
    const std::vector<HeldInput>& held = r.held;
    if (from == to || (held.empty() && first.empty())) return;
    auto deliver = [&](const std::string& member, const HeldInput& h, bool down) {
        if (member == own_id && down) return press_again_here(r, h);
        if (member == own_id) {
            // Let go after that press, whenever capture reads it.
            std::erase(r.pressed_again_here, h);
            return queue_injected_input(as_input(h, down));
        }
        RemoteInput input = as_input(h, down);
        if (auto* k = std::get_if<protocol::KeyInput>(&input)) {
            auto platform = host_.member_platform(member);
            k->key = routing::translate_key_for_target(options_.platform, platform, k->key);
            if (!routing::key_is_forwarded(options_.platform, platform, k->key)) return;
        }
        channels_.push({member, input});
    };
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        if (!is_key(*it, KeyName::Function) || from == own_id) deliver(from, *it, false);
    for (const auto& input : first) channels_.push({to, input});
    for (const auto& h : held)
        if (pressed_again(h) && h != let_go) deliver(to, h, true);
}

void InputSharing::press_again_here(RouterState& r, const HeldInput& h) {
    note_held(r.pressed_again_here, h, true);
    queue_injected_input(as_input(h, true));
}

// A release that capture reads before this computer's press of the same key
// or button comes after that press on the desktop, which would hold it with
// nothing to let it go: it is let go once more.
void InputSharing::release_late_press(RouterState& r, const CaptureStep& step) {
    if (!step.change) return;
    const auto& [h, down] = *step.change;
    auto awaited = std::find(r.pressed_again_here.begin(), r.pressed_again_here.end(), h);
    if (awaited == r.pressed_again_here.end()) return;
    r.pressed_again_here.erase(awaited);
    if (!down && !step.meta.injected) queue_injected_input(as_input(h, false));
}

void InputSharing::enter_target(RouterState& r, const std::string& id, double entry, Edge side) {
    const std::string own = r.local_id;
    const Edge entered = routing::opposite(side);
    if (id == own) return enter_home(r, entry, entered);
    r.target_places = routing::display_places(member_displays(id));
    const auto on = routing::place_on_side(r.target_places.places, entered, entry);
    const auto at = routing::entry_in(r.target_places.places[on->display].rect, entered, on->share);
    r.position = {at.x, at.y};
    if (r.target == own) r.home_locks = backend_.lock_state();
    queue_held_input_handoff(r, r.target, id, own, entry_inputs(r, id));
    r.target = id;
    r.last_pointer = centre_of(r.bounds);
    queue_transition({id, r.last_pointer, false, host_.settings().remote_view_enabled});
}

// A Linux member takes the lock state of the keyboard in front of the user;
// a button carried over the edge is pressed at the entry point.
std::vector<RemoteInput> InputSharing::entry_inputs(const RouterState& r, const std::string& id) const {
    std::vector<RemoteInput> out;
    if (r.home_locks && host_.member_platform(id) == Platform::Linux)
        out.emplace_back(protocol::KeyInput{routing::lock_state_key({r.home_locks->caps, r.home_locks->num}), false});
    if (std::any_of(r.held.begin(), r.held.end(), pressed_again))
        out.emplace_back(protocol::PointerInput{r.position.x, r.position.y});
    return out;
}

void InputSharing::enter_home(RouterState& r, double entry, Edge entered) {
    const std::string own = r.local_id;
    const auto at = local_entry(entered, entry);
    const auto& b = r.bounds;
    r.last_pointer = {at.x, at.y};
    r.position = {clamp01((at.x - b.x) / std::max(b.width - 1, 1.0)), clamp01((at.y - b.y) / std::max(b.height - 1, 1.0))};
    queue_held_input_handoff(r, r.target, own, own);
    r.target = own;
    r.target_places = {};
    queue_transition({own, std::nullopt, true, false});
}

void InputSharing::take_back(RouterState& r, const std::string& own_id) {
    const std::string old = r.target;
    const Point c = centre_of(r.bounds);
    r.target = own_id;
    r.target_places = {};
    r.position = {0.5, 0.5};
    r.last_pointer = c;
    queue_held_input_handoff(r, old, own_id, own_id);
    queue_transition({own_id, c, true, false});
}

void InputSharing::queue_predictive_cursor(const RouterState& r, const std::string& own_id) {
    auto lease = host_.video_lease();
    if (!lease || lease->viewer_device_id != own_id || lease->target_device_id != r.target) return;
    Point p{clamp01(r.position.x), clamp01(r.position.y)};
    if (const auto* on = routing::place_near(r.target_places.places, {r.position.x, r.position.y})) {
        constexpr double eps = 2.220446049250313e-16;
        const auto& m = on->rect;
        p = {clamp01((p.x - m.x) / std::max(m.width, eps)), clamp01((p.y - m.y) / std::max(m.height, eps))};
    }
    channels_.set_cursor(protocol::CursorEvent{lease->id, p.x, p.y, true});
}

void InputSharing::route_key(RouterState& r, const std::string& own_id, const Key& key, bool press) {
    if (!key.is_unknown() && key.name() == KeyName::Function) return;
    auto& suppressed = r.suppressed_keys;
    if (std::find(suppressed.begin(), suppressed.end(), key) != suppressed.end()) {
        if (!press) std::erase(suppressed, key);
        return;
    }
    const auto target_platform = host_.member_platform(r.target);
    if (press) {
        std::vector<Key> held_keys;
        for (const auto& h : r.held)
            if (const auto* k = std::get_if<Key>(&h)) held_keys.push_back(*k);
        if (auto s = routing::screenshot_trigger_keys(options_.platform, target_platform, key, held_keys)) {
            for (const Key& k : *s) {
                if (routing::is_modifier(k) || (!k.is_unknown() && k.name() == KeyName::Function))
                    channels_.push({r.target, protocol::KeyInput{routing::translate_key_for_target(options_.platform,
                                                                                                   target_platform, k),
                                                                 false}});
            }
            for (const Key& k : *s)
                if (std::find(suppressed.begin(), suppressed.end(), k) == suppressed.end()) suppressed.push_back(k);
            channels_.push({r.target, protocol::ScreenshotSelection{}});
            std::string text = fmt::format("forwarded native screenshot selection shortcut to {}", r.target);
            log::info("{}", text);
            trace_screenshot(text);
            return;
        }
    }
    (void)own_id;
    // This desktop toggles its own lock as the key goes by: it gets its
    // state back, the member alone changes.
    if (!press && routing::is_lock_key(key) && r.home_locks) queue_work(*r.home_locks);
    Key t = routing::translate_key_for_target(options_.platform, target_platform, key);
    if (routing::key_is_forwarded(options_.platform, target_platform, t))
        channels_.push({r.target, protocol::KeyInput{t, press}});
}

// The steps of route_event, in their order.

std::optional<Verdict> InputSharing::pass_own_events(const CaptureStep& step) {
    // This process's own events pass untouched; a press among them is
    // remembered until its own release, so that the release passes too
    // should it come unmarked.
    if (step.meta.injected) {
        if (step.change) note_held(passed_presses_, step.change->first, step.change->second);
        return Verdict{kestrin::Pass{}};
    }
    // A move of scroll valuators alone moves nothing.
    if (step.move && !step.meta.has_delta) return Verdict{kestrin::Pass{}};
    if (step.change && !step.change->second &&
        std::find(passed_presses_.begin(), passed_presses_.end(), step.change->first) != passed_presses_.end()) {
        std::erase(passed_presses_, step.change->first);
        std::lock_guard lock(router_mutex_);
        note_held(router_.held, step.change->first, false);
        return Verdict{kestrin::Pass{}};
    }
    return std::nullopt;
}

void InputSharing::note_first_event() {
    if (first_event_ && first_event_->exchange(false)) host_.clear_error_prefix(kCaptureErrorPrefix);
}

bool InputSharing::route_is_valid(RouterState& r, const std::string& own, const CaptureStep& step) {
    const AppSettings settings = host_.settings();
    const bool disabled = !(settings.input_enabled && !settings.sharing_paused && host_.in_group());
    const bool remote_paused = r.target != own && host_.is_sharing_paused(r.target);
    if (!disabled && !remote_paused) return true;
    if (r.target != own) {
        const char* reason = remote_paused             ? "the remote computer paused sharing or lacks permissions"
                             : !settings.input_enabled ? "input sharing is turned off"
                             : settings.sharing_paused ? "sharing is paused or permissions are missing on this computer"
                                                       : "this computer is not in a group";
        log::info("input returned to this computer: {}", reason);
    }
    const std::string old = r.target;
    // The event that finds the route invalid may itself let go of a key:
    // the member releases it, but it is up on this desktop already and is
    // not pressed again here.
    std::optional<HeldInput> let_go;
    if (step.change && !step.change->second) let_go = step.change->first;
    if (reset_failed_route(r, own, old)) {
        queue_held_input_handoff(r, old, own, own, {}, let_go);
        queue_transition({own, std::nullopt, true, false});
    }
    r.held.clear();
    r.suppressed_keys.clear();
    return false;
}

std::optional<Verdict> InputSharing::follow_desktop_and_local_user(RouterState& r, const std::string& own,
                                                                   const ScreenBounds& bounds,
                                                                   const kestrin::MouseMove& move) {
    const std::string old = r.target;
    auto outcome = update_screen_bounds(r, bounds, own, Point{move.x, move.y});
    if (outcome.change == BoundsChange::WhileRemote) {
        queue_held_input_handoff(r, old, own, own);
        queue_transition({own, std::nullopt, true, false});
        log::info("display topology changed while input was remote; reclaimed this computer");
        return Verdict{kestrin::MoveTo{outcome.centre.x, outcome.centre.y}};
    }
    if (outcome.change == BoundsChange::WhileLocal) {
        log::info("pointer routing refreshed desktop bounds to ({:.1f},{:.1f}) {:.1f}x{:.1f}", bounds.x, bounds.y,
                  bounds.width, bounds.height);
        return Verdict{kestrin::Pass{}};
    }
    if (host_.take_remote_pointer_seen()) {
        take_back(r, own);
        log::info("physical pointer input reclaimed this computer at screen center");
        return Verdict{kestrin::Swallow{}};
    }
    return std::nullopt;
}

void InputSharing::come_home_if_unreachable(RouterState& r, const std::string& own) {
    if (r.target == own || host_.reachable(r.target)) return;
    log::info(
        "input returned to this computer: the remote computer is not reachable on the local network or the relay");
    take_back(r, own);
}

Verdict InputSharing::route_local(RouterState& r, const std::string& own, const CaptureStep& step) {
    if (const auto* k = std::get_if<kestrin::KeyRelease>(&step.event)) std::erase(r.suppressed_keys, k->key);
    if (!step.move) return kestrin::Pass{};
    return local_move(r, own, *step.move, step.meta);
}

Verdict InputSharing::local_move(RouterState& r, const std::string& own, const kestrin::MouseMove& move,
                                 const kestrin::EventMetadata& meta) {
    const ScreenBounds& b = r.bounds;
    const Point prev = r.last_pointer;
    const double x = move.x, y = move.y;
    r.position = {clamp01((x - b.x) / std::max(b.width, 1.0)), clamp01((y - b.y) / std::max(b.height, 1.0))};
    r.last_pointer = {x, y};
    // At a monitor's outer edge the pointer may be held still while the
    // device goes on pushing: its motion counts as well as the position's.
    const auto leaving = leaving_here({prev.x, prev.y}, {x, y}, {double(meta.delta_x), double(meta.delta_y)});
    if (!leaving) return kestrin::Pass{};
    auto n = neighbor(own, own, leaving->side, leaving->along);
    if (!n) return kestrin::Pass{};
    // Another program's grab (an open menu, a drag) keeps input here until it ends.
    if (!backend_.hold(true)) return kestrin::Pass{};
    enter_target(r, n->first, n->second, leaving->side);
    channels_.set_pointer({r.target, protocol::PointerInput{r.position.x, r.position.y}});
    queue_predictive_cursor(r, own);
    return kestrin::Swallow{};
}

Verdict InputSharing::route_remote(RouterState& r, const std::string& own, const CaptureStep& step) {
    if (step.move) return remote_move(r, own, step.meta);
    if (const auto* w = std::get_if<kestrin::Wheel>(&step.event)) {
        channels_.push({r.target, protocol::WheelInput{w->delta_x, w->delta_y}});
        return kestrin::Swallow{};
    }
    if (step.change && std::holds_alternative<protocol::Button>(step.change->first)) {
        channels_.push(
            {r.target, protocol::ButtonInput{std::get<protocol::Button>(step.change->first), step.change->second}});
        return kestrin::Swallow{};
    }
    const auto* kp = std::get_if<kestrin::KeyPress>(&step.event);
    route_key(r, own, kp ? kp->key : std::get<kestrin::KeyRelease>(step.event).key, kp != nullptr);
    return kestrin::Swallow{};
}

// The system cursor is parked and hidden at the desktop centre: only the
// device's motion counts (an absolute device's from its positions), pixel
// for pixel of the member's displays, on which the pointer stays.
Verdict InputSharing::remote_move(RouterState& r, const std::string& own, const kestrin::EventMetadata& meta) {
    const auto& t = r.target_places;
    const double px = 1 / std::max(t.width, 1.0), py = 1 / std::max(t.height, 1.0);
    const auto step = routing::move_on(t.places, {r.position.x, r.position.y}, static_cast<double>(meta.delta_x) * px,
                                       static_cast<double>(meta.delta_y) * py, {px, py});
    r.position = {step.at.x, step.at.y};
    if (step.leaving)
        if (auto n = neighbor(own, r.target, *step.leaving, step.along))
            enter_target(r, n->first, n->second, *step.leaving);
    if (r.target == own) return kestrin::MoveTo{r.last_pointer.x, r.last_pointer.y};
    channels_.set_pointer({r.target, protocol::PointerInput{clamp01(r.position.x), clamp01(r.position.y)}});
    queue_predictive_cursor(r, own);
    return kestrin::Swallow{};
}

// A key or button that the server delivered before the hold changed went
// one way already: one that reached local applications stays here, one
// that reached the hold after input came home is posted here.
std::optional<Verdict> InputSharing::follow_hold_change(RouterState& r, const std::string& own,
                                                       const CaptureStep& step) {
    if (!step.change || !step.meta.before_hold_change) return std::nullopt;
    if (r.target != own) return Verdict{kestrin::Pass{}};
    queue_injected_input(as_input(step.change->first, step.change->second));
    return Verdict{kestrin::Swallow{}};
}

Verdict InputSharing::route_locked(RouterState& r, const std::string& own, const CaptureStep& step,
                                   const ScreenBounds& bounds) {
    if (step.meta.locking) {
        // The screen locker has the keyboard now.
        if (r.target != own) take_back(r, own);
        return kestrin::Pass{};
    }
    if (!route_is_valid(r, own, step)) return kestrin::Pass{};
    if (auto v = follow_hold_change(r, own, step)) return *v;
    if (step.change) note_held(r.held, step.change->first, step.change->second);
    if (step.move)
        if (auto v = follow_desktop_and_local_user(r, own, bounds, *step.move)) return *v;
    come_home_if_unreachable(r, own);
    return r.target == own ? route_local(r, own, step) : route_remote(r, own, step);
}

Verdict InputSharing::route_event(const Captured& captured) {
    const CaptureStep step{captured.event.event_type, captured.meta, held_change(captured.event.event_type),
                           std::get_if<kestrin::MouseMove>(&captured.event.event_type)};
    if (step.change) {
        std::lock_guard lock(router_mutex_);
        release_late_press(router_, step);
    }
    if (!captured.meta.locking)
        if (auto own_event = pass_own_events(step)) return *own_event;
    // Echoes are told by their source alone: what this process posted
    // carries the injection mark, and a warp makes no device motion. A move
    // right after a warp is the device's, and is routed.
    note_first_event();
    const std::string own = host_.identity().id;
    maybe_revoke_stream_on_physical_input(own);

    const ScreenBounds bounds = step.move ? desktop_bounds() : ScreenBounds{};
    std::lock_guard lock(router_mutex_);
    RouterState& r = router_;
    follow_local_id(r, own);
    const bool away = r.target != own;
    const Verdict verdict = route_locked(r, own, step, bounds);
    // Home again: the hold ends before the next event is read.
    if (away && r.target == own) backend_.hold(false);
    return verdict;
}

// ------------------------------------------------------------------ injection

void InputSharing::apply(const InjectionWork& work) {
    if (const auto* t = std::get_if<RouteTransition>(&work)) apply_transition(*t);
    else if (const auto* p = std::get_if<PointerVisibility>(&work)) backend_.set_cursor_visible(p->visible);
    else if (const auto* l = std::get_if<kestrin::LockState>(&work)) backend_.set_lock_state(*l);
    else if (std::holds_alternative<KeepOnMonitors>(work)) keep_pointer_on_monitors();
    else inject(std::get<RemoteInput>(work));
}

void InputSharing::keep_pointer_on_monitors() {
    const auto p = backend_.pointer_position();
    if (!p) return;
    const routing::Spot at{p->first, p->second};
    const routing::Spot on = routing::onto_displays(desktop().places, at);
    if (on == at) return;
    host_.echo_deadlines().pointer.store(now_ms() + kEchoWindowMs, std::memory_order_release);
    backend_.warp(on.x, on.y);
}

// Input is home: the hold ends unless input left again since, and the lock
// state input left with is this desktop's again.
void InputSharing::give_back_home_state(const std::string& own) {
    std::optional<kestrin::LockState> locks;
    {
        std::lock_guard lock(router_mutex_);
        if (router_.target != own) return;
        locks = std::exchange(router_.home_locks, std::nullopt);
    }
    backend_.set_exclusive(false);
    if (locks) backend_.set_lock_state(*locks);
}

void InputSharing::apply_transition(const RouteTransition& t) {
    log::debug("applying input transition to {} (cursor_visible={}, propose_video={})", t.target, t.cursor_visible,
               t.propose_video);
    const DeviceIdentity me = host_.identity();
    const bool home = t.target == me.id;
    if (t.warp) {
        host_.echo_deadlines().pointer.store(now_ms() + kEchoWindowMs, std::memory_order_release);
        if (int code = backend_.warp(t.warp->x, t.warp->y); code != 0)
            host_.set_error(fmt::format("Local cursor transition was rejected: XWarpPointer returned {}", code));
    }
    backend_.set_cursor_visible(t.cursor_visible);
    // Capture took the hold for a member as it routed there.
    if (home) give_back_home_state(me.id);
    log::debug("finishing input transition to {} (propose_video={})", t.target, t.propose_video);
    host_.set_route(t.target);
    if (home) {
        auto lease = host_.video_lease();
        if (lease && lease->viewer_device_id == me.id) host_.revoke_video("Input returned to the viewing computer");
    }
    if (!t.propose_video) return;
    const bool opt_in = host_.settings().remote_view_enabled;
    if (!opt_in || home || (host_.reached_over_relay(t.target) && !host_.internet_video())) {
        log::debug("remote view proposal skipped: enabled={}, viewer_opt_in={}, local_target={}", true, opt_in, home);
        return;
    }
    log::debug("proposing remote view from {} to {}", me.id, t.target);
    host_.propose_video(t.target);
}

bool InputSharing::post(const EventType& event) {
    auto& echo = host_.echo_deadlines();
    std::atomic<std::uint64_t>& deadline =
        std::holds_alternative<kestrin::KeyPress>(event) || std::holds_alternative<kestrin::KeyRelease>(event)
            ? echo.key
        : std::holds_alternative<kestrin::ButtonPress>(event) || std::holds_alternative<kestrin::ButtonRelease>(event)
            ? echo.button
        : std::holds_alternative<kestrin::MouseMove>(event) ? echo.pointer
                                                            : echo.wheel;
    deadline.store(now_ms() + kEchoWindowMs, std::memory_order_release);
    switch (backend_.simulate(event)) {
        case kestrin::Posted::Yes: return true;
        case kestrin::Posted::Unsupported:
            // Nothing to post for it on this desktop; no failure of injection.
            log::debug("received input has no equivalent on this desktop; dropped");
            return true;
        case kestrin::Posted::SimulateError:
            host_.set_error("Remote input injection was rejected: SimulateError");
            return false;
    }
    return false;
}

void InputSharing::inject(const RemoteInput& input) {
    // Dropped where nothing can be posted; said once until posting works again.
    if (!backend_.can_inject()) {
        if (!std::exchange(injection_blocked_, true)) host_.set_error(std::string(kInjectionBlocked));
        return;
    }
    injection_blocked_ = false;
    if (!std::exchange(posted_released_, true)) backend_.release_posted();
    if (const auto* k = std::get_if<protocol::KeyInput>(&input))
        if (auto locks = routing::lock_state_of(k->key)) return backend_.set_lock_state({locks->caps, locks->num});
    bool pauses = false;
    for (const auto& e : events_of(input, pauses)) {
        if (!post(e)) return;
        if (pauses) sleep_for(kScreenshotPause);
    }
    if (std::holds_alternative<protocol::PointerInput>(input)) {
        std::uint64_t n = host_.count_pointer_injected();
        if (n < 4 || n % 60 == 0) log::info("remote pointer injection applied ({} events)", n);
    }
}

std::vector<EventType> InputSharing::events_of(const RemoteInput& input, bool& pauses) {
    std::vector<EventType> events;
    std::visit(
        [&](const auto& in) {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, protocol::KeyInput>) {
                if (in.down) events.emplace_back(kestrin::KeyPress{in.key});
                else events.emplace_back(kestrin::KeyRelease{in.key});
            } else if constexpr (std::is_same_v<T, protocol::ButtonInput>) {
                if (in.down) events.emplace_back(kestrin::ButtonPress{in.button});
                else events.emplace_back(kestrin::ButtonRelease{in.button});
            } else if constexpr (std::is_same_v<T, protocol::WheelInput>) {
                events.emplace_back(kestrin::Wheel{in.delta_x, in.delta_y});
            } else if constexpr (std::is_same_v<T, protocol::PointerInput>) {
                events.emplace_back(pointer_on_monitors(in));
            } else {
                const char* text = "received native screenshot selection shortcut";
                log::info("{}", text);
                trace_screenshot(text);
                for (const Key& k : routing::kAreaScreenshotShortcut) events.emplace_back(kestrin::KeyPress{k});
                for (auto it = routing::kAreaScreenshotShortcut.rbegin(); it != routing::kAreaScreenshotShortcut.rend();
                     ++it)
                    events.emplace_back(kestrin::KeyRelease{*it});
                pauses = true;
            }
        },
        input);
    return events;
}

// A point of the desktop's rectangle, moved onto its nearest monitor as an
// X server keeps a physical pointer.
kestrin::MouseMove InputSharing::pointer_on_monitors(const protocol::PointerInput& in) const {
    std::lock_guard lock(desktop_mutex_);
    const auto& b = desktop_.bounds;
    const routing::Spot at{b.x + clamp01(in.x) * std::max(b.width - 1, 0.0),
                           b.y + clamp01(in.y) * std::max(b.height - 1, 0.0)};
    const routing::Spot on = routing::onto_displays(desktop_.places, at);
    return {on.x, on.y};
}

void InputSharing::trace_screenshot(std::string_view text) {
    const char* path = std::getenv("CORVANE_QA_SCREENSHOT_TRACE");
    if (!path || !*path) return;
    // Owner-only, appended, and never through a link someone else planted.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string line = fmt::format("{} {}\n", now_ms(), text);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace corvane::input
