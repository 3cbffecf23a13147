#include "discovery/probes.hpp"

#include <algorithm>
#include <set>

namespace corvane::discovery {

std::chrono::seconds plain_probe_backoff(std::uint32_t failures) {
    const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 4);
    return std::min(std::chrono::seconds(30) * (1 << doublings), std::chrono::seconds(300));
}

std::vector<PeerEndpoint> PlainProbes::choose(std::vector<PeerEndpoint> candidates, MonoTime now) {
    std::set<std::string, std::less<>> ids;
    for (const auto& c : candidates) ids.insert(c.identity.id);
    std::erase_if(memory_, [&](const auto& m) { return !ids.contains(m.first); });

    std::erase_if(candidates, [&](const PeerEndpoint& c) {
        auto it = memory_.find(c.identity.id);
        return it != memory_.end() && now < it->second.due;
    });
    auto chosen_at = [&](const PeerEndpoint& c) {
        auto it = memory_.find(c.identity.id);
        return it == memory_.end() ? MonoTime::min() : it->second.chosen;
    };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const PeerEndpoint& a, const PeerEndpoint& b) { return chosen_at(a) < chosen_at(b); });
    if (candidates.size() > kPlainProbesPerPass) candidates.resize(kPlainProbesPerPass);
    for (const auto& c : candidates) memory_[c.identity.id].chosen = now;
    return candidates;
}

void PlainProbes::answered(const std::string& id) {
    if (auto it = memory_.find(id); it != memory_.end()) {
        it->second.failures = 0;
        it->second.due = {};
    }
}

void PlainProbes::failed(const std::string& id, MonoTime now) {
    auto& m = memory_[id];
    m.failures = m.failures == UINT32_MAX ? UINT32_MAX : m.failures + 1;
    m.due = now + plain_probe_backoff(m.failures);
}

}  // namespace corvane::discovery
