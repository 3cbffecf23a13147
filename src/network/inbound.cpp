#include "network/inbound.hpp"

#include "protocol/limits.hpp"
#include "protocol/wire/message.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace corvane::network {

struct InboundLimits::Place::Shared {
    // A place, and whose it is: an address for strangers, a device id for members.
    struct Held {
        std::uint64_t ticket;
        std::string owner;
        std::weak_ptr<Place> place;
    };
    using Places = std::list<Held>;  // oldest first

    explicit Shared(InboundCaps c) : caps(c) {}

    // Takes the oldest place of `owner` (any owner when absent) out of the
    // list; it is told once the lock is released.
    static std::shared_ptr<Place> take_oldest(Places& places, const std::string* owner) {
        auto it = std::find_if(places.begin(), places.end(), [&](const Held& h) { return !owner || h.owner == *owner; });
        if (it == places.end()) return nullptr;
        auto place = it->place.lock();
        places.erase(it);
        return place;
    }
    static std::size_t count_of(const Places& places, std::string_view owner) {
        return static_cast<std::size_t>(
            std::count_if(places.begin(), places.end(), [&](const Held& h) { return h.owner == owner; }));
    }

    // A new place of `owner` in `places`: beyond `share` of the owner its
    // oldest gives way, beyond `cap` the oldest of all; those that gave way
    // go to `evicted`.
    std::shared_ptr<Place> admit(const std::shared_ptr<Shared>& self, Places& places, std::string owner,
                                 std::size_t share, std::size_t cap, std::vector<std::shared_ptr<Place>>& evicted) {
        std::lock_guard lock(mutex);
        while (!places.empty() && count_of(places, owner) >= share) evicted.push_back(take_oldest(places, &owner));
        while (!places.empty() && places.size() >= cap) evicted.push_back(take_oldest(places, nullptr));
        std::shared_ptr<Place> place(new Place(self, ++last_ticket));
        places.push_back({last_ticket, std::move(owner), place});
        return place;
    }

    // Whether one more handshake from elsewhere than a member's place fits
    // the strangers' budget at `now`, and if so takes it; under the lock.
    bool stranger_budget_allows(MonoTime now) {
        const double rate = static_cast<double>(caps.stranger_handshakes_per_second);
        if (!budget_read) {
            tokens = rate;
        } else if (now > *budget_read) {
            const double seconds = std::chrono::duration<double>(now - *budget_read).count();
            tokens = std::min(rate, tokens + seconds * rate);
        }
        if (!budget_read || now > *budget_read) budget_read = now;
        if (stranger_handshakes >= caps.stranger_handshakes || tokens < 1) return false;
        tokens -= 1;
        ++stranger_handshakes;
        return true;
    }

    const InboundCaps caps;
    mutable std::mutex mutex;
    Places strangers;
    Places members;
    std::map<std::vector<std::uint8_t>, std::size_t> handshakes;
    std::size_t stranger_handshakes = 0;  // in progress, from elsewhere than a member's place
    double tokens = 0;                    // handshakes from elsewhere that may begin now
    std::optional<MonoTime> budget_read;  // when `tokens` was last brought up to date
    std::uint64_t last_ticket = 0;
    // The member whose turn it is, by device id, with the lock that passes it on.
    std::map<std::string, std::weak_ptr<AsyncMutex>, std::less<>> turns;
};

namespace {

std::vector<std::uint8_t> key_of(const IpAddress& ip) {
    std::vector<std::uint8_t> key(ip.bytes.begin(), ip.bytes.end());
    key.push_back(ip.v6 ? 1 : 0);
    return key;
}

}  // namespace

void InboundLimits::tell(const std::vector<std::shared_ptr<Place>>& evicted) {
    for (const auto& e : evicted)
        if (e) e->give_away();
}

void InboundLimits::Place::give_away() {
    evicted.notify();
    std::function<void()> closing;
    {
        std::lock_guard lock(mutex_);
        given_away_ = true;
        closing = std::exchange(closing_, nullptr);
    }
    if (closing) closing();
}

void InboundLimits::Place::on_eviction(std::function<void()> closing) {
    {
        std::lock_guard lock(mutex_);
        if (!given_away_) {
            closing_ = std::move(closing);
            return;
        }
    }
    closing();
}

InboundLimits::InboundLimits(InboundCaps caps) : shared_(std::make_shared<Place::Shared>(caps)) {}

InboundLimits::Place::~Place() {
    std::lock_guard lock(shared_->mutex);
    const auto mine = [&](const Shared::Held& h) { return h.ticket == ticket_; };
    std::erase_if(shared_->strangers, mine);
    std::erase_if(shared_->members, mine);
}

InboundLimits::Handshake InboundLimits::begin_handshake(const IpAddress& from, Origin origin, MonoTime now) {
    auto key = key_of(from);
    const bool stranger = origin == Origin::Elsewhere;
    {
        std::lock_guard lock(shared_->mutex);
        auto& count = shared_->handshakes[key];
        const bool within_share = count < shared_->caps.handshakes_per_address;
        const bool budget = within_share && (!stranger || shared_->stranger_budget_allows(now));
        if (!within_share || !budget) {
            if (count == 0) shared_->handshakes.erase(key);
            return {nullptr, within_share};
        }
        ++count;
    }
    struct Hold {
        Hold(std::shared_ptr<Place::Shared> s, std::vector<std::uint8_t> k, bool st)
            : shared(std::move(s)), key(std::move(k)), stranger(st) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        std::shared_ptr<Place::Shared> shared;
        std::vector<std::uint8_t> key;
        bool stranger;
        ~Hold() {
            std::lock_guard lock(shared->mutex);
            auto it = shared->handshakes.find(key);
            if (it != shared->handshakes.end() && --it->second == 0) shared->handshakes.erase(it);
            if (stranger) --shared->stranger_handshakes;
        }
    };
    return {std::make_shared<Hold>(shared_, std::move(key), stranger)};
}

Task<std::shared_ptr<void>> InboundLimits::take_turn(std::string device_id) {
    std::shared_ptr<AsyncMutex> turn;
    {
        std::lock_guard lock(shared_->mutex);
        std::erase_if(shared_->turns, [](const auto& entry) { return entry.second.expired(); });
        auto& slot = shared_->turns[device_id];
        turn = slot.lock();
        if (!turn) slot = turn = std::make_shared<AsyncMutex>();
    }
    // The lock is let go of before the mutex it belongs to.
    struct Held {
        std::shared_ptr<AsyncMutex> turn;
        AsyncMutex::Guard guard;
    };
    auto guard = co_await turn->lock();
    co_return std::make_shared<Held>(Held{std::move(turn), std::move(guard)});
}

std::shared_ptr<InboundLimits::Place> InboundLimits::admit_stranger(const IpAddress& from) {
    std::vector<std::shared_ptr<Place>> evicted;
    const auto key = key_of(from);
    auto place = shared_->admit(shared_, shared_->strangers, std::string(key.begin(), key.end()),
                                shared_->caps.strangers_per_address, shared_->caps.strangers, evicted);
    tell(evicted);
    return place;
}

std::shared_ptr<InboundLimits::Place> InboundLimits::admit_member(std::string_view device_id) {
    std::vector<std::shared_ptr<Place>> evicted;
    auto place = shared_->admit(shared_, shared_->members, std::string(device_id), shared_->caps.channels_per_member,
                                std::numeric_limits<std::size_t>::max(), evicted);
    tell(evicted);
    return place;
}

std::size_t InboundLimits::handshakes() const {
    std::lock_guard lock(shared_->mutex);
    std::size_t total = 0;
    for (const auto& [key, count] : shared_->handshakes) total += count;
    return total;
}

std::size_t InboundLimits::strangers() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->strangers.size();
}

std::size_t InboundLimits::member_channels(std::string_view device_id) const {
    std::lock_guard lock(shared_->mutex);
    return Place::Shared::count_of(shared_->members, device_id);
}

bool InboundLimits::turn_taken(std::string_view device_id) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->turns.find(device_id);
    return it != shared_->turns.end() && !it->second.expired();
}

std::size_t inbound_message_limit(std::optional<std::size_t> kind, Standing sender) {
    const std::size_t limit = protocol::kind_message_limit(kind);
    switch (sender) {
        case Standing::Member: return limit;
        case Standing::AwaitedDecider:
            if (kind == protocol::kind_index<protocol::JoinDecision>) return limit;
            break;
        case Standing::Stranger: break;
    }
    return protocol::kSmallMessageLimit;
}

}  // namespace corvane::network
