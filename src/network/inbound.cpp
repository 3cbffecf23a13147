#include "network/inbound.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace corvane::network {

struct InboundLimits::Place::Shared {
    struct Held {
        std::uint64_t ticket;
        IpAddress from;
        std::weak_ptr<Place> place;
    };

    explicit Shared(InboundCaps c) : caps(c) {}

    // Takes the oldest place of `from` (any address when absent) out of the
    // list; it is told once the lock is released.
    std::shared_ptr<Place> take_oldest(const IpAddress* from) {
        auto it = std::find_if(held.begin(), held.end(), [&](const Held& h) { return !from || h.from == *from; });
        if (it == held.end()) return nullptr;
        auto place = it->place.lock();
        held.erase(it);
        return place;
    }
    std::size_t count_from(const IpAddress& from) const {
        return static_cast<std::size_t>(
            std::count_if(held.begin(), held.end(), [&](const Held& h) { return h.from == from; }));
    }

    const InboundCaps caps;
    mutable std::mutex mutex;
    std::list<Held> held;  // oldest first
    std::map<std::vector<std::uint8_t>, std::size_t> handshakes;
    std::uint64_t last_ticket = 0;
};

namespace {

std::vector<std::uint8_t> key_of(const IpAddress& ip) {
    std::vector<std::uint8_t> key(ip.bytes.begin(), ip.bytes.end());
    key.push_back(ip.v6 ? 1 : 0);
    return key;
}

}  // namespace

InboundLimits::InboundLimits(InboundCaps caps) : shared_(std::make_shared<Place::Shared>(caps)) {}

InboundLimits::Place::~Place() {
    std::lock_guard lock(shared_->mutex);
    std::erase_if(shared_->held, [&](const Shared::Held& h) { return h.ticket == ticket_; });
}

std::shared_ptr<void> InboundLimits::begin_handshake(const IpAddress& from) {
    auto key = key_of(from);
    {
        std::lock_guard lock(shared_->mutex);
        auto& count = shared_->handshakes[key];
        if (count >= shared_->caps.handshakes_per_address) return nullptr;
        ++count;
    }
    struct Hold {
        Hold(std::shared_ptr<Place::Shared> s, std::vector<std::uint8_t> k) : shared(std::move(s)), key(std::move(k)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        std::shared_ptr<Place::Shared> shared;
        std::vector<std::uint8_t> key;
        ~Hold() {
            std::lock_guard lock(shared->mutex);
            auto it = shared->handshakes.find(key);
            if (it != shared->handshakes.end() && --it->second == 0) shared->handshakes.erase(it);
        }
    };
    return std::make_shared<Hold>(shared_, std::move(key));
}

std::shared_ptr<InboundLimits::Place> InboundLimits::admit_stranger(const IpAddress& from) {
    std::vector<std::shared_ptr<Place>> evicted;
    std::shared_ptr<Place> place;
    {
        std::lock_guard lock(shared_->mutex);
        auto& s = *shared_;
        while (!s.held.empty() && s.count_from(from) >= s.caps.strangers_per_address)
            evicted.push_back(s.take_oldest(&from));
        while (!s.held.empty() && s.held.size() >= s.caps.strangers) evicted.push_back(s.take_oldest(nullptr));
        place.reset(new Place(shared_, ++s.last_ticket));
        s.held.push_back({s.last_ticket, from, place});
    }
    for (auto& e : evicted)
        if (e) e->evicted.notify();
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
    return shared_->held.size();
}

}  // namespace corvane::network
