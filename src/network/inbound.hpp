#pragma once
// How much of this computer the inbound connections of computers that are
// not members may hold at once. A key is free to make, an address is not: a
// few connections per address may be in their handshake, and a stranger's
// authenticated channel holds one of a few places, a few per address, the
// oldest giving way to a newer one, so that a real requester always gets in
// while strangers hold their share. Members' channels hold no place.

#include "base/async/sync.hpp"
#include "model/peer.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace corvane::network {

// How long a stranger's channel may stay quiet before it is closed.
inline constexpr std::chrono::seconds kStrangerIdle{5};

struct InboundCaps {
    std::size_t handshakes_per_address = 16;
    std::size_t strangers_per_address = 4;
    std::size_t strangers = 32;
};

class InboundLimits {
public:
    explicit InboundLimits(InboundCaps caps = {});

    // One stranger's channel: `evicted` is notified when a newer one takes its
    // place. Dropping it gives the place back.
    class Place {
    public:
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        Notify evicted;

    private:
        friend class InboundLimits;
        struct Shared;
        Place(std::shared_ptr<Shared> shared, std::uint64_t ticket) : shared_(std::move(shared)), ticket_(ticket) {}
        std::shared_ptr<Shared> shared_;
        std::uint64_t ticket_;
    };

    // A hold on one of the handshakes of `from`, or null when it has its
    // share in progress already. Dropping it ends the hold.
    [[nodiscard]] std::shared_ptr<void> begin_handshake(const IpAddress& from);
    // A place for a stranger's channel from `from`: the oldest of the same
    // address gives way beyond its share, then the oldest of all beyond the cap.
    [[nodiscard]] std::shared_ptr<Place> admit_stranger(const IpAddress& from);

    // What is held now, for tests.
    [[nodiscard]] std::size_t handshakes() const;
    [[nodiscard]] std::size_t strangers() const;

private:
    std::shared_ptr<Place::Shared> shared_;
};

}  // namespace corvane::network
