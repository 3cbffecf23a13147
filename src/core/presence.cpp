#include "core/presence.hpp"

#include <algorithm>

namespace corvane::core {

std::chrono::nanoseconds age(MonoTime then, MonoTime now) {
    if (then >= now) return std::chrono::nanoseconds::zero();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - then);
}

std::int64_t whole_seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool lan_fresh(const PeerEndpoint& entry, MonoTime now) {
    return entry.last_lan_contact && age(*entry.last_lan_contact, now) <= kFreshFor;
}

bool recently_seen(const PeerEndpoint& entry, MonoTime now) { return age(entry.last_seen, now) <= kFreshFor; }

void make_room_for_stranger(std::map<std::string, PeerEndpoint, std::less<>>& table,
                            const std::function<bool(std::string_view)>& is_member) {
    for (;;) {
        std::size_t strangers = 0;
        auto oldest = table.end();
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (is_member(it->first)) continue;
            ++strangers;
            if (oldest == table.end() || it->second.last_seen < oldest->second.last_seen) oldest = it;
        }
        if (strangers < kMaxNearbyStrangers) return;
        table.erase(oldest);
    }
}

std::chrono::seconds lan_backoff(std::uint32_t failures) {
    std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 8);
    return std::min(std::chrono::seconds(15) * (1 << exponent), std::chrono::seconds(300));
}

bool AntiEntropyLimiter::try_acquire(const std::string& key, MonoTime now) {
    std::erase_if(last_,
                  [&](const auto& entry) { return whole_seconds(age(entry.second, now)) >= interval_.count(); });
    if (last_.contains(key)) return false;
    last_.emplace(key, now);
    return true;
}

void AntiEntropyLimiter::remove(std::string_view key) {
    if (auto it = last_.find(key); it != last_.end()) last_.erase(it);
}

}  // namespace corvane::core
