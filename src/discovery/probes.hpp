#pragma once
// Which computers that are not members a heartbeat pass probes. A beacon's
// sender is the datagram's source, which anyone can forge, so what a beacon
// makes this computer do must stay small: a computer whose probe failed is
// not probed again before its back-off ends (30 s doubling, at most 5 min),
// and a pass starts at most a few plain probes, those chosen longest ago
// first. Members are always probed. Pure.

#include "base/clock.hpp"
#include "model/peer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvane::discovery {

inline constexpr std::size_t kPlainProbesPerPass = 8;

// The wait after the n-th failed plain probe in a row.
std::chrono::seconds plain_probe_backoff(std::uint32_t failures);

class PlainProbes {
public:
    // Of the candidates, those to probe now; what it knew of ids that are no
    // longer candidates is forgotten.
    std::vector<PeerEndpoint> choose(std::vector<PeerEndpoint> candidates, MonoTime now);
    // The outcome of a probe that `choose` gave.
    void answered(const std::string& id);
    void failed(const std::string& id, MonoTime now);

    [[nodiscard]] std::size_t remembered() const { return memory_.size(); }

private:
    struct Memory {
        std::uint32_t failures = 0;
        MonoTime due{};
        MonoTime chosen{};
    };
    std::map<std::string, Memory, std::less<>> memory_;
};

}  // namespace corvane::discovery
