#pragma once
// One member's real-time link: the cached channel that input and cursor
// events travel on, the keys and buttons pressed through it, and the move to
// a new channel (one at a time) with what the sends put on the old channel
// while it runs.

#include "base/async/sync.hpp"
#include "network/network.hpp"

#include <atomic>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::network {

struct CachedChannel {
    protocol::SecureChannel channel;
    core::ConnectionPath path = core::ConnectionPath::Lan;
    // Where a TCP channel leads, read once: a connection never changes it.
    std::optional<SocketAddress> remote;

    // The member's answers on the channel: the Pings sent on it (numbered
    // under the link's channel_lock) and the Pongs read from it, one reader
    // at a time under `reading`, which the member sends in order; and when
    // it last answered (or the channel was made).
    std::uint64_t pings_sent = 0;
    AsyncMutex reading;
    std::uint64_t pongs_read = 0;
    MonoTime last_answer;

    CachedChannel(protocol::SecureChannel c, core::ConnectionPath p, MonoTime made);
};

// What an event presses or releases, and whether it carries input.
struct EventKind {
    bool carries_input = false;
    std::optional<std::pair<HeldInput, bool>> change;
};

// A move to a new channel while it runs.
struct LinkMove {
    struct Kept {
        Bytes message;
        EventKind kind;
    };
    // What the old channel had pressed and not released as the move began.
    std::vector<HeldInput> held_before;
    // The messages sent on the cached channel since it began, to be sent
    // again on the new one.
    std::vector<Kept> kept;
};

// Lock order: channel_lock before held_mutex.
class RealtimeLink {
public:
    // Held across a whole send, so that sends to one member never interleave.
    AsyncMutex channel_lock;
    // Under channel_lock; shared with a move that waits for the member's
    // answer on it without the lock.
    std::shared_ptr<CachedChannel> cached;
    // While a move runs. Under channel_lock.
    std::optional<LinkMove> moving;

    std::mutex held_mutex;
    std::vector<HeldInput> held;  // under held_mutex, no duplicates

    std::atomic<bool> upgrading{false};

    // The keep-alive's own, on the strand: when the member last answered on
    // a channel no longer cached (one of the keep-alive's own making, one
    // dropped; the cached channel keeps its own), and when the current run of
    // asks began and the last one ended (a run is the asks while input stays
    // on the member).
    MonoTime heard;
    MonoTime asking_since;
    MonoTime asked_last;

    // Whether the keep-alive asks the member: the first ask of a run has not
    // ended, or the last ask ended within the silence.
    bool kept_alive(MonoTime now) const {
        return asking_since > asked_last || (asked_last != MonoTime{} && now - asked_last <= kMemberSilence);
    }
};

namespace detail {

// The time allowed for one send on a cached channel.
inline constexpr protocol::Timeout kLanSendLimit = std::chrono::milliseconds(250);
inline constexpr protocol::Timeout kRelaySendLimit = std::chrono::seconds(1);
protocol::Timeout send_limit(core::ConnectionPath path);

// Sends a Ping without displays or pause state (it changes nothing on the
// member) on the cached channel within the path's send limit, the link's
// channel_lock held: its number, or none when the channel did not take it.
Task<std::optional<std::uint64_t>> send_ping(CachedChannel& cached, const Clock& clock);

// How waiting for an answer on a cached channel ended.
enum class Answer {
    Answered,
    // No answer by the deadline; the channel can no longer be read.
    Late,
    // The deadline passed long before this computer looked: it was stopped
    // itself (a frozen process, a suspended machine), which says nothing of
    // the member; the channel can no longer be read.
    Overslept,
    Closed,
};
// When waiting for an answer ends: not before `at_least`, and not before
// `after_answer` past the member's last answer, when given.
struct AnswerDeadline {
    MonoTime at_least;
    std::optional<MonoTime::duration> after_answer;
};
// Reads the channel until the member has answered Ping `n`, or the deadline
// (moved by each answer read) has passed. Each Pong read is applied as the
// member's heartbeat. Runs without the link's lock: sends use only the
// channel's writing side.
Task<Answer> await_answer(std::shared_ptr<CachedChannel> cached, std::uint64_t n, AnswerDeadline deadline,
                          CorePtr core, std::string member_id);

// Whether a cached channel on `path` may still carry events to the member.
bool cached_path_usable(const core::AppCore& core, std::string_view member_id, core::ConnectionPath path);

// Starts the background move of the link to the member's current LAN
// endpoint, unless the member is not LAN-fresh, is backed off, or a move
// already runs; it keeps `sent` (of `kind`), the message just sent on the
// cached channel, with what follows. The caller holds the link's
// channel_lock.
void start_lan_upgrade(const CorePtr& core, const std::string& member_id, const std::shared_ptr<RealtimeLink>& link,
                       const Bytes& sent, const EventKind& kind);

}  // namespace detail

}  // namespace corvane::network
