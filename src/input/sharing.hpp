#pragma once
// Input sharing on this desktop: the capture routing that decides for every
// local keyboard and pointer event whether it stays, crosses a display edge
// into a neighbouring member or goes to the member that receives input; the
// injection thread, the only place that posts events and moves, hides or
// holds the cursor; the sender that carries captured input to the member;
// and the display watcher. It reaches the rest of the program only through
// `Host` and the desktop only through a kestrin backend. Without start()
// nothing runs and queued injections are dropped; tests drive the steps
// directly.

#include "input/channels.hpp"
#include "input/held.hpp"
#include "input/host.hpp"
#include "input/routing/places.hpp"
#include "input/routing/receive.hpp"
#include "input/routing/routing.hpp"
#include "kestrin/backend.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::input {

using routing::ScreenBounds;

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct RouteTransition {
    std::string target;
    std::optional<Point> warp;
    bool cursor_visible = true;
    bool propose_video = false;
    friend bool operator==(const RouteTransition&, const RouteTransition&) = default;
};

// The pointer shown or hidden outside a route change (the exit paths).
struct PointerVisibility {
    bool visible = true;
    friend bool operator==(const PointerVisibility&, const PointerVisibility&) = default;
};

// The pointer is put back on this desktop's monitors when it is off them
// (the one it was on was taken away).
struct KeepOnMonitors {
    friend bool operator==(const KeepOnMonitors&, const KeepOnMonitors&) = default;
};

// A lock state is set on this desktop's keyboard.
using InjectionWork =
    std::variant<RouteTransition, protocol::RemoteInput, PointerVisibility, kestrin::LockState, KeepOnMonitors>;

// The routing state, behind one lock.
struct RouterState {
    std::string local_id;
    std::string target;
    std::vector<HeldInput> held;
    std::vector<protocol::Key> suppressed_keys;
    Point position{0.5, 0.5};
    Point last_pointer;
    ScreenBounds bounds;
    // The displays of the member that has input (none at home).
    routing::DesktopPlaces target_places = {};
    // This desktop's lock state as input left it, given back when it comes home.
    std::optional<kestrin::LockState> home_locks = std::nullopt;
    // What input brought home still held and this computer pressed again,
    // until capture reads that press.
    std::vector<HeldInput> pressed_again_here = {};
};

enum class BoundsChange { Unchanged, WhileLocal, WhileRemote };
struct BoundsOutcome {
    BoundsChange change = BoundsChange::Unchanged;
    Point centre;  // WhileRemote: where the route came home
};

// The small operations on the routing state; the caller holds its lock.
BoundsOutcome update_screen_bounds(RouterState& router, const ScreenBounds& bounds, std::string_view own_id,
                                   std::optional<Point> pointer);
void follow_local_id(RouterState& router, std::string_view own_id);
std::optional<Point> reset_failed_route(RouterState& router, std::string_view own_id, std::string_view failed_id);

// The text the capture thread reports for a failed attempt, and the prefix
// by which the first event of a working attempt clears it.
inline constexpr std::string_view kCaptureErrorPrefix = "Keyboard and mouse sharing could not start:";
inline constexpr std::string_view kSendErrorPrefix = "Input returned to this computer:";
inline constexpr std::string_view kInjectionBlocked =
    "Remote input injection is blocked: this X server does not offer the XTEST extension";

class InputSharing {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;
    struct Options {
        Platform platform = this_platform();
        // How the long-running loops wait: real sleeps by default; tests
        // advance their manual clock instead.
        Sleep sleep;
    };

    InputSharing(Host& host, kestrin::Backend& backend, Options options);
    ~InputSharing();
    InputSharing(const InputSharing&) = delete;
    InputSharing& operator=(const InputSharing&) = delete;

    // Starts the injection thread, the display watcher, the sender and the
    // capture thread; once. A thread the system cannot start is its message,
    // and ends the ones started before it.
    Status start();
    // Ends what start() started (the host's quitting flag is set first);
    // a pointer that sharing hid is shown again.
    void stop();

    // Queueing work for the injection thread; dropped before start().
    void queue_transition(RouteTransition transition);
    void queue_injected_input(const protocol::RemoteInput& input);
    // Shows or hides the pointer on the injection thread, after the work
    // queued before it; dropped before start().
    void set_pointer_visible(bool visible);
    // The permissions came or went: the display watcher looks at them now.
    void permissions_changed();

    // This desktop's displays and its rectangle as the display watcher last
    // read them; the displays are read afresh while no watcher runs.
    [[nodiscard]] std::vector<DisplayInfo> display_topology() const;
    [[nodiscard]] ScreenBounds desktop_bounds() const;

    // ---- the steps, for the threads and for tests
    // Accepts queued work without threads (tests); drain_injection() takes it.
    void open_injection_queue();
    std::vector<InjectionWork> drain_injection();
    void apply(const InjectionWork& work);

    // The capture callback of one attempt.
    kestrin::Verdict route_event(const kestrin::Captured& captured);
    void begin_capture_attempt();
    // One failed or ended grab() of the capture thread; false when it ends.
    void note_capture_result(const std::optional<kestrin::GrabError>& result);
    // One pass of the display watcher: the desktop's rectangle read again
    // when the displays may have changed, and the permissions looked at;
    // whether a change read is still to be applied (until the permissions
    // are back).
    bool watch_displays_once(bool displays_changed = true);
    // One item of the sender.
    bool send_next(SenderChannels::Next next);
    // Sends what is queued on the calling thread (the capture's) while no
    // other send runs and each event goes at once: it saves waking the
    // sender. What cannot go at once is left queued for the sender.
    void send_queued_now();
    // Asks the member that has input whether it still answers: input comes
    // home when it has gone silent, and the pointer follows its displays when
    // they changed. False when input is home and nobody was asked.
    bool keep_alive_once();

    SenderChannels& channels() { return channels_; }
    // The calling thread is one that start() started.
    [[nodiscard]] bool runs_on_this_thread() const;
    RouterState router_copy() const;
    void reset_router();

private:
    // One captured event as route_event's steps read it.
    struct CaptureStep {
        const kestrin::EventType& event;
        const kestrin::EventMetadata& meta;
        std::optional<std::pair<HeldInput, bool>> change;  // the key or button pressed (true) or released
        const kestrin::MouseMove* move;
    };
    // This desktop's monitors as the display watcher last read them: their
    // rectangle and each monitor, in pixels, in its cell.
    struct Desktop {
        ScreenBounds bounds;
        std::vector<routing::DisplayPlace> places;
        friend bool operator==(const Desktop&, const Desktop&) = default;
    };
    ScreenBounds refresh_desktop();
    Desktop desktop() const;
    std::optional<routing::Leaving> leaving_here(routing::Spot from, routing::Spot to, routing::Spot push) const;
    routing::Spot local_entry(routing::Edge side, double entry) const;
    std::vector<DisplayInfo> member_displays(const std::string& id) const;

    kestrin::Verdict route_locked(RouterState& r, const std::string& own, const CaptureStep& step,
                                  const ScreenBounds& bounds);
    std::optional<kestrin::Verdict> pass_own_events(const CaptureStep& step);
    std::optional<kestrin::Verdict> follow_hold_change(RouterState& r, const std::string& own,
                                                       const CaptureStep& step);
    void note_first_event();
    // False when the route is invalid; it is then reset and held input emptied.
    bool route_is_valid(RouterState& r, const std::string& own, const CaptureStep& step);
    // A changed desktop, and the local user taking back the pointer a member moved.
    std::optional<kestrin::Verdict> follow_desktop_and_local_user(RouterState& r, const std::string& own,
                                                                  const ScreenBounds& bounds,
                                                                  const kestrin::MouseMove& move);
    void come_home_if_unreachable(RouterState& r, const std::string& own);
    kestrin::Verdict route_local(RouterState& r, const std::string& own, const CaptureStep& step);
    kestrin::Verdict local_move(RouterState& r, const std::string& own, const kestrin::MouseMove& move,
                                const kestrin::EventMetadata& meta);
    kestrin::Verdict route_remote(RouterState& r, const std::string& own, const CaptureStep& step);
    kestrin::Verdict remote_move(RouterState& r, const std::string& own, const kestrin::EventMetadata& meta);

    void enter_target(RouterState& r, const std::string& id, double entry, routing::Edge side);
    void enter_home(RouterState& r, double entry, routing::Edge entered);
    std::vector<protocol::RemoteInput> entry_inputs(const RouterState& r, const std::string& id) const;
    // Releases what the router holds on `from`, then `first` and the presses
    // on `to`, but for `let_go`, which the user has just let go of.
    void queue_held_input_handoff(RouterState& r, const std::string& from, const std::string& to,
                                  const std::string& own_id, const std::vector<protocol::RemoteInput>& first = {},
                                  const std::optional<HeldInput>& let_go = std::nullopt);
    void press_again_here(RouterState& r, const HeldInput& h);
    void release_late_press(RouterState& r, const CaptureStep& step);
    // The computer comes home with the cursor at the desktop centre.
    void take_back(RouterState& r, const std::string& own_id);
    void queue_predictive_cursor(const RouterState& r, const std::string& own_id);
    std::optional<std::pair<std::string, double>> neighbor(const std::string& own_id, const std::string& from,
                                                           routing::Edge side, double along);
    void route_key(RouterState& r, const std::string& own_id, const protocol::Key& key, bool press);
    void reclaim_after_send_failure(const std::string& failed, const Error& error);
    // The member's displays as the layout has them now, the pointer on the
    // same pixel of them (or the nearest that is left).
    void follow_target_displays(const std::string& target);
    void note_send(const SenderChannels::Next& next, const Status& sent);
    void maybe_revoke_stream_on_physical_input(const std::string& own_id);
    void apply_transition(const RouteTransition& t);
    void give_back_home_state(const std::string& own);
    void inject(const protocol::RemoteInput& input);
    std::vector<kestrin::EventType> events_of(const protocol::RemoteInput& input, bool& pauses);
    kestrin::MouseMove pointer_on_monitors(const protocol::PointerInput& in) const;
    void keep_pointer_on_monitors();
    void queue_work(InjectionWork work);
    bool post(const kestrin::EventType& event);
    void trace_screenshot(std::string_view text);
    void sleep_for(std::chrono::milliseconds d);
    std::uint64_t now_ms() const;
    void injection_loop();
    void capture_loop();
    void watcher_loop();
    void sender_loop();
    void keep_alive_loop();

    Host& host_;
    kestrin::Backend& backend_;
    Options options_;

    mutable std::mutex router_mutex_;
    RouterState router_;
    SenderChannels channels_;
    // Held by whoever takes from channels_ and sends.
    std::mutex send_mutex_;

    std::mutex injection_mutex_;
    std::condition_variable injection_ready_;
    std::deque<InjectionWork> injection_;
    bool injection_open_ = false;
    bool injection_closed_ = false;

    // Injection thread only: the last item found nothing postable; what an
    // earlier run left held was released.
    bool injection_blocked_ = false;
    bool posted_released_ = false;

    mutable std::mutex desktop_mutex_;
    Desktop desktop_;
    std::vector<DisplayInfo> topology_;
    // The display watcher runs: desktop_ and topology_ follow every change.
    std::atomic<bool> watching_{false};

    // Capture thread only.
    std::shared_ptr<std::atomic<bool>> first_event_;
    std::optional<std::string> last_capture_error_;
    // Presses that passed as this computer's own, whose releases pass too.
    std::vector<HeldInput> passed_presses_;

    // Counts the route's changes (every change queues a transition), for
    // the keep-alive thread to wait on while input is home.
    std::mutex alive_mutex_;
    std::condition_variable alive_wake_;
    std::uint64_t route_changes_ = 0;

    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

}  // namespace corvane::input
