#pragma once
// How much of this computer the inbound connections may hold at once. A key
// is free to make, an address is not: a few connections per address may be
// in their handshake, and a stranger's authenticated channel holds one of a
// few places, a few per address, the oldest giving way to a newer one, so
// that a real requester always gets in while strangers hold their share.
// Handshakes cost work before anything is known of the initiator: those of
// connections from anywhere but a member's known place share one budget, a
// few at once and a few a second across all addresses, so that the work any
// number of addresses can make this computer do is bounded, while a
// member's own place is served outside it.
//
// A member's key proves nothing on its own: the first handshake message of
// any of its channels can be recorded and replayed by anyone, and only the
// initiator's first transport message shows that it holds the session. Until
// one has decrypted, a channel is bounded as a stranger's is. A member's
// proven channels hold a place of the member's own, a few per member (what
// it really keeps open: a heartbeat, a real-time link, a control send, a
// video stream, and one of each again while it moves), the oldest giving way.
// A channel that proves the session becomes the member's at once, and one
// with the member's key from the member's known place holds the member's
// place from its start (no stranger can come from there), though it is
// closed as a stranger's is while it stays quiet unproven.
//
// What a member's messages make this computer hold is bounded too: a message
// longer than one chunk is joined and handled only in the member's turn, one
// at a time per member, so that a member holds at most one long message
// while it is joined, decoded and handled, whatever number of channels it
// opens.

#include "base/async/sync.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"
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

// How long strangers' connections are dropped once their budget of
// handshakes is spent (network/connection.cpp).
inline constexpr std::chrono::seconds kStrangersShutOut{1};

struct InboundCaps {
    std::size_t handshakes_per_address = 16;
    // Handshakes of connections from anywhere but a member's place: at most
    // this many at once, and begun at most this many a second (as many at
    // once after a quiet second).
    std::size_t stranger_handshakes = 32;
    std::size_t stranger_handshakes_per_second = 64;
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

    // Where a connection comes from, as far as its handshake goes.
    enum class Origin {
        MemberPlace,  // the address of a member's known place
        Elsewhere,
    };
    // A hold on one of the handshakes of a connection, or none when it may
    // not begin one; dropping it ends the hold.
    struct Handshake {
        std::shared_ptr<void> hold;
        bool strangers_budget_spent = false;  // why it may not, when it may not
        explicit operator bool() const { return hold != nullptr; }
    };
    // A handshake of `from`, unless it has its share in progress already or,
    // from elsewhere than a member's place, the strangers' budget is spent
    // at `now`.
    [[nodiscard]] Handshake begin_handshake(const IpAddress& from, Origin origin, MonoTime now);
    // A place for a stranger's channel from `from`: the oldest of the same
    // address gives way beyond its share, then the oldest of all beyond the cap.
    [[nodiscard]] std::shared_ptr<Place> admit_stranger(const IpAddress& from);
    // A place for a proven channel of the member `device_id`: its oldest
    // gives way beyond its share.
    [[nodiscard]] std::shared_ptr<Place> admit_member(std::string_view device_id);

    // The turn of member `device_id` to join and handle a long message: it
    // waits while another of the member's messages has it, and holds it
    // until dropped.
    [[nodiscard]] Task<std::shared_ptr<void>> take_turn(std::string device_id);

    // What is held now, for tests.
    [[nodiscard]] std::size_t handshakes() const;
    [[nodiscard]] std::size_t strangers() const;
    [[nodiscard]] std::size_t member_channels(std::string_view device_id) const;
    // Whether a long message of the member has its turn or waits for one.
    [[nodiscard]] bool turn_taken(std::string_view device_id) const;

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
