#pragma once
// The time rules of the peer table and its companion tables: LAN freshness,
// recently seen, the back-off after failed local attempts, the pause reports
// and the limiter of group pushes. All times are monotonic.

#include "base/clock.hpp"
#include "model/peer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace corvane::core {

// A peer counts as reachable on the local network, and as recently seen,
// for 16 s after its last contact (exactly 16 s still counts).
inline constexpr std::chrono::seconds kFreshFor{16};
// A pause report decides while fewer than 16 whole seconds old.
inline constexpr std::chrono::seconds kPauseReportFor{16};
// At most one group push per key in this time.
inline constexpr std::chrono::seconds kPushInterval{30};
// Authenticated messages from the same address refresh the entry at most this often.
inline constexpr std::chrono::seconds kContactRefresh{2};

// now - then, or zero when then is later.
std::chrono::nanoseconds age(MonoTime then, MonoTime now);
// The whole seconds of an age.
std::int64_t whole_seconds(std::chrono::nanoseconds d);
// The whole milliseconds of an age.
std::uint64_t whole_millis(std::chrono::nanoseconds d);

// Last authenticated local contact at most 16 s ago.
bool lan_fresh(const PeerEndpoint& entry, MonoTime now);
// Last record of any kind at most 16 s ago.
bool recently_seen(const PeerEndpoint& entry, MonoTime now);

// The peer table holds at most this many computers that are not members: a
// beacon's sender and a key are free to make up, and every entry is drawn.
inline constexpr std::size_t kMaxNearbyStrangers = 64;
// Makes room for one more computer that is not a member: while the table
// holds kMaxNearbyStrangers or more of them, the one seen longest ago goes.
// Members never go.
void make_room_for_stranger(std::map<std::string, PeerEndpoint, std::less<>>& table,
                            const std::function<bool(std::string_view)>& is_member);

// The wait after the n-th failure in a row: 15 s doubling up to 300 s.
std::chrono::seconds lan_backoff(std::uint32_t failures);

struct LanFailure {
    std::uint32_t count = 0;
    MonoTime backoff_end{};
    // Strictly before the end; at the end itself the back-off is over.
    [[nodiscard]] bool active(MonoTime now) const { return now < backoff_end; }
};

struct PauseReport {
    bool paused = false;
    MonoTime received{};
    [[nodiscard]] bool current(MonoTime now) const {
        return whole_seconds(age(received, now)) < kPauseReportFor.count();
    }
};

// A place a member told is probed at once at most this often: the
// heartbeat's own pace.
inline constexpr std::chrono::seconds kToldProbeInterval{4};

// One grant per key within an interval, 30 s by default. Keys are device ids
// for group pushes and told places' probes, and "removed:" plus a device id
// for removal notices.
class AntiEntropyLimiter {
public:
    explicit AntiEntropyLimiter(std::chrono::seconds interval = kPushInterval) : interval_(interval) {}
    // Drops entries an interval (in whole seconds) old or older, then grants
    // when the key has no entry (and records now for it).
    bool try_acquire(const std::string& key, MonoTime now);
    void remove(std::string_view key);
    void clear() { last_.clear(); }
    [[nodiscard]] bool contains(std::string_view key) const { return last_.find(key) != last_.end(); }

private:
    std::chrono::seconds interval_;
    std::map<std::string, MonoTime, std::less<>> last_;
};

}  // namespace corvane::core
