#pragma once
// How much of this computer the inbound connections may hold at once. A key
// is free to make, an address is not: a few connections per address may be
// in their handshake, and a stranger's authenticated channel holds one of a
// few places, a few per address, the oldest giving way to a newer one, so
// that a real requester always gets in while strangers hold their share.
//
// A member's key proves nothing on its own: the first handshake message of
// any of its channels can be recorded and replayed by anyone, and only the
// initiator's first transport message shows that it holds the session. Until
// one has decrypted, a channel is bounded as a stranger's is. A member's
// proven channels hold a place of the member's own, a few per member (what
// it really keeps open: a heartbeat, a real-time link, a control send, a
// video stream, and one of each again while it moves), the oldest giving way.

#include "base/async/sync.hpp"
#include "model/peer.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::network {

// How long a channel that holds a stranger's place may stay quiet before it
// is closed.
inline constexpr std::chrono::seconds kStrangerIdle{5};

struct InboundCaps {
    std::size_t handshakes_per_address = 16;
    std::size_t strangers_per_address = 4;
    std::size_t strangers = 32;
    std::size_t channels_per_member = 8;
};

class InboundLimits {
public:
    explicit InboundLimits(InboundCaps caps = {});

    // One channel's place: `evicted` is notified when a newer one takes it.
    // Dropping it gives the place back.
    class Place {
    public:
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        Notify evicted;
        // Runs `closing` once, when a newer channel takes this place (at once
        // when one has), on the thread that admits the newer one.
        void on_eviction(std::function<void()> closing);

    private:
        friend class InboundLimits;
        struct Shared;
        Place(std::shared_ptr<Shared> shared, std::uint64_t ticket) : shared_(std::move(shared)), ticket_(ticket) {}
        void give_away();
        std::shared_ptr<Shared> shared_;
        std::uint64_t ticket_;
        std::mutex mutex_;
        bool given_away_ = false;
        std::function<void()> closing_;
    };

    // A hold on one of the handshakes of `from`, or null when it has its
    // share in progress already. Dropping it ends the hold.
    [[nodiscard]] std::shared_ptr<void> begin_handshake(const IpAddress& from);
    // A place for a stranger's channel from `from`: the oldest of the same
    // address gives way beyond its share, then the oldest of all beyond the cap.
    [[nodiscard]] std::shared_ptr<Place> admit_stranger(const IpAddress& from);
    // A place for a proven channel of the member `device_id`: its oldest
    // gives way beyond its share.
    [[nodiscard]] std::shared_ptr<Place> admit_member(std::string_view device_id);

    // What is held now, for tests.
    [[nodiscard]] std::size_t handshakes() const;
    [[nodiscard]] std::size_t strangers() const;
    [[nodiscard]] std::size_t member_channels(std::string_view device_id) const;

private:
    static void tell(const std::vector<std::shared_ptr<Place>>& evicted);
    std::shared_ptr<Place::Shared> shared_;
};

// Who sent a message, as far as its size goes.
enum class Standing {
    Member,            // a trusted member whose session is proven
    AwaitedDecider,    // a computer this one asked to join, whose answer may carry the group
    Stranger,          // anyone else
};

// The most bytes a message of `kind` (an index of WireMessage, none when it
// names none) may hold from `sender`: a member's what its kind needs, the
// answer to a join request the same, anything else a stranger sends one
// chunk, so that nothing of it is ever joined.
std::size_t inbound_message_limit(std::optional<std::size_t> kind, Standing sender);

}  // namespace corvane::network
