#pragma once
// One member's real-time link: the cached channel that input and cursor
// events travel on, the keys and buttons pressed through it, and the move to
// a new channel (one at a time) with what the sends put on the old channel
// while it runs.

#include "base/async/sync.hpp"
#include "network/network.hpp"

#include <atomic>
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

    CachedChannel(protocol::SecureChannel c, core::ConnectionPath p);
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
};

namespace detail {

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
