#pragma once
// An in-process desktop for tests: grab() replays scripted attempts (events
// to deliver, then how the attempt ends) and otherwise waits for
// stop_grab(); synthesis, warps and cursor changes are recorded; monitors
// and the pointer are what the test sets. Thread-safe.

#include "kestrin/backend.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kestrin {

class FakeBackend final : public Backend {
public:
    struct Attempt {
        std::vector<Captured> events;
        std::optional<GrabError> result;  // none: the attempt ends normally
    };
    // What the backend was asked to do, in order.
    struct Warp {
        double x, y;
        friend bool operator==(const Warp&, const Warp&) = default;
    };
    struct CursorVisible {
        bool visible;
        friend bool operator==(const CursorVisible&, const CursorVisible&) = default;
    };
    struct Exclusive {
        bool exclusive;
        friend bool operator==(const Exclusive&, const Exclusive&) = default;
    };
    struct ReleasedPosted {
        friend bool operator==(const ReleasedPosted&, const ReleasedPosted&) = default;
    };
    using Action = std::variant<EventType, Warp, CursorVisible, Exclusive, ReleasedPosted, LockState>;

    void script(Attempt attempt);
    std::vector<Verdict> verdicts() const;
    std::vector<Action> actions() const;
    std::vector<EventType> posted() const;
    void clear_actions();
    void set_monitors(std::vector<Monitor> monitors);
    // Posting fails from now on (Posted::SimulateError), or succeeds again.
    void fail_posting(bool fail);
    // Posting waits (as on a slow X server) until released.
    void hold_posting(bool hold);
    // The desktop lets nothing be posted (can_inject() false), or lets it again.
    void block_injection(bool blocked);
    // Another program's grab refuses hold(true), or lets it again.
    void refuse_hold(bool refused);
    // The keyboard's lock keys as the desktop reads them; set_lock_state sets them too.
    void set_locks(LockState locks);
    bool exclusive() const;
    bool cursor_visible() const;
    int grab_calls() const;
    // How often the monitors were read.
    int monitor_reads() const;

    std::optional<GrabError> grab(Callback callback) override;
    void stop_grab() override;
    void set_exclusive(bool exclusive) override;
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
    void wake_display_watch() override {}

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Attempt> attempts_;
    std::vector<Verdict> verdicts_;
    std::vector<Action> actions_;
    std::vector<Monitor> monitors_;
    std::pair<double, double> pointer_{0, 0};
    bool stopped_ = false;
    bool exclusive_ = false;
    bool visible_ = true;
    bool fail_posting_ = false;
    bool blocked_ = false;
    bool hold_posting_ = false;
    bool refuse_hold_ = false;
    LockState locks_;
    bool displays_changed_ = false;
    int grab_calls_ = 0;
    int monitor_reads_ = 0;
};

}  // namespace kestrin
