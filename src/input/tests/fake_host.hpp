#pragma once
// A Host for the input-sharing tests: the group, settings and reachability
// are fields the test sets; errors, routes, sends and remote-view requests
// are recorded. Time is a manual clock. Thread-safe.

#include "input/host.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace corvane::input::testing {

class FakeHost : public Host {
public:
    FakeHost();

    struct Sent {
        std::string member;
        protocol::DatagramEvent event;
        friend bool operator==(const Sent&, const Sent&) = default;
    };

    // Set by the test (take the lock when threads run).
    mutable std::mutex mutex;
    DeviceIdentity me;
    AppSettings app_settings;
    bool grouped = true;
    std::vector<LayoutNode> group_layout;
    std::map<std::string, std::pair<Platform, std::string>, std::less<>> members;  // id -> platform, name
    std::set<std::string, std::less<>> paused, unreachable, over_relay, failing, silent;
    // Every n-th send at once cannot go and is left to the sender (0: none does).
    int refuse_now_every = 0;
    // A press of this key never goes at once, however often it is tried.
    std::optional<protocol::Key> refuse_now_key;
    bool video_over_internet = false;
    std::optional<protocol::VideoLease> lease;
    bool is_ready = true;
    bool is_quitting = false;
    std::shared_ptr<ManualTime> time;

    // Recorded.
    std::optional<std::string> error;
    std::vector<std::string> errors_set;
    std::vector<std::string> routes;
    std::vector<Sent> sent;  // at once or not
    std::vector<std::string> kept_alive;  // the members asked
    int taken_now = 0;  // sends at once, sent or failed
    int now_attempts = 0;
    std::vector<protocol::CursorEvent> cursors;
    std::vector<std::string> proposals, revocations;

    DeviceIdentity identity() const override;
    AppSettings settings() const override;
    bool in_group() const override;
    std::vector<LayoutNode> layout() const override;
    std::optional<Platform> member_platform(std::string_view id) const override;
    std::optional<std::string> member_name(std::string_view id) const override;
    bool is_sharing_paused(std::string_view id) const override;
    bool reachable(std::string_view id) const override;
    bool reached_over_relay(std::string_view id) const override;
    bool internet_video() const override;
    std::optional<protocol::VideoLease> video_lease() const override;
    bool ready() const override;
    bool quitting() const override;
    Clock clock() const override { return Clock(time); }
    void set_error(std::string message) override;
    void clear_error_prefix(std::string_view prefix) override;
    void set_route(const std::string& target) override;
    Status send_realtime(std::string_view member, const protocol::DatagramEvent& event) override;
    std::optional<Status> send_realtime_now(std::string_view member, const protocol::DatagramEvent& event) override;
    Status keep_alive(std::string_view member) override;
    void emit_cursor(const protocol::CursorEvent& cursor) override;
    void propose_video(std::string target) override;
    void revoke_video(std::string reason) override;
    EchoDeadlines& echo_deadlines() override { return echo; }
    bool take_remote_pointer_seen() override { return pointer_seen.exchange(false); }
    std::uint64_t count_pointer_injected() override { return injected.fetch_add(1) + 1; }

    EchoDeadlines echo;
    std::atomic<bool> pointer_seen{false};
    std::atomic<std::uint64_t> injected{0};
};

}  // namespace corvane::input::testing
