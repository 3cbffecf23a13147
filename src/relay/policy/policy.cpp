#include "relay/policy/policy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::relay::policy {

namespace {

using namespace std::chrono_literals;

constexpr Duration kLongConnection = 30s;
constexpr Duration kBackoffBase = 250ms;
constexpr Duration kBackoffCap = 30s;
constexpr Duration kRefusalCap = 600s;

std::uint32_t next(std::uint32_t count) {
    return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

bool is_long(const std::optional<Duration>& lasted) { return lasted && *lasted >= kLongConnection; }

// Doublings stop after ten.
Duration doubled(Duration base, std::uint32_t k, Duration cap) {
    const auto shifts = std::min<std::uint32_t>(k, 10);
    return std::min(base * (std::int64_t{1} << shifts), cap);
}

ReconnectPlan default_backoff(std::uint32_t k, double random) {
    const double cap = std::chrono::duration<double>(doubled(kBackoffBase, k, kBackoffCap)).count();
    const double seconds = std::max(random * cap, 0.25);
    return {Duration(static_cast<std::int64_t>(std::llround(seconds * 1e9))), next(k), std::nullopt, true, true};
}

ReconnectPlan quick_retry(std::uint32_t failures, double random) {
    const auto jitter = std::chrono::milliseconds(static_cast<std::int64_t>(std::floor(random * 1'750)));
    return {250ms + jitter, failures, std::nullopt, false, true};
}

ReconnectPlan refusal(Duration base, std::uint32_t k, std::string text) {
    return {doubled(base, k, kRefusalCap), next(k), std::move(text), true, false};
}

bool visible_or_tab(char c) { return c == '\t' || (c >= 0x21 && c <= 0x7e) || c == ' '; }

}  // namespace

ReconnectPlan plan_reconnect(const Ended& ended, std::uint32_t n, double j) {
    if (const auto* closed = std::get_if<Closed>(&ended)) {
        const std::uint32_t k = is_long(closed->lasted) ? 0 : n;
        switch (closed->code) {
            case 1000:
            case 1001: return is_long(closed->lasted) ? quick_retry(0, j) : default_backoff(n, j);
            case 4003: return refusal(30s, k, "The relay did not accept this computer's group membership");
            case 4004: return refusal(30s, k, "The relay group is full");
            case 4008: return quick_retry(k, j);
            case 4009: return refusal(60s, k, "Another computer is using this computer's identity");
            default: return default_backoff(k, j);
        }
    }
    if (const auto* transport = std::get_if<Transport>(&ended))
        return is_long(transport->lasted) ? quick_retry(0, j) : default_backoff(n, j);
    if (const auto* refused = std::get_if<Refused>(&ended)) {
        if (refused->status == 404 || refused->status == 426)
            return refusal(30s, n, "The Internet relay does not support this version of Corvane");
        if ((refused->status == 429 || refused->status == 503) && refused->retry_after)
            return {std::min(*refused->retry_after, kRefusalCap), next(n), std::nullopt, true, false};
        return default_backoff(n, j);
    }
    if (const auto* unresponsive = std::get_if<Unresponsive>(&ended))
        return {Duration::zero(), unresponsive->lasted >= kLongConnection ? 0 : n, std::nullopt, false, true};
    return {Duration::zero(), 0, std::nullopt, false, true};
}

std::optional<Duration> parse_retry_after(std::string_view header) {
    for (char c : header)
        if (!visible_or_tab(c)) return std::nullopt;
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
    if (header.starts_with('+')) header.remove_prefix(1);
    if (header.empty()) return std::nullopt;
    std::uint64_t seconds = 0;
    for (char c : header) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        seconds = seconds * 10 + digit;
    }
    // Anything the duration cannot hold is far beyond the 600 s cap.
    constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    return Duration(std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds))));
}

}  // namespace corvane::relay::policy
