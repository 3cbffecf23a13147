#pragma once
// When to sign in to the relay again after an attempt or a connection ended:
// one pure function over how it ended. Ordinary failures back off with
// jitter up to 30 s; a connection that worked for 30 s retries quickly;
// refusals that a retry will not soon cure wait half a minute or more (up to
// 10 minutes) and show a text; network events retry at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::relay::policy {

using Duration = std::chrono::nanoseconds;

// The relay closed the WebSocket (1005 when the close had no code).
struct Closed {
    std::uint16_t code = 1005;
    std::optional<Duration> lasted;  // time signed in; none for a sign-in
};
// The connection failed, timed out or failed this client's own checks.
struct Transport {
    std::optional<Duration> lasted;
};
// The relay answered the upgrade with an HTTP status.
struct Refused {
    std::uint16_t status = 0;
    std::optional<Duration> retry_after;
};
// The relay stopped answering.
struct Unresponsive {
    Duration lasted{};
};
// This computer resumed from sleep, or the connection's address went away.
struct Network {};

using Ended = std::variant<Closed, Transport, Refused, Unresponsive, Network>;

struct ReconnectPlan {
    Duration delay{};
    std::uint32_t failures = 0;          // the next failure count
    std::optional<std::string> message;  // the user text of the error status
    bool report_error = false;           // error status, else connecting without error
    bool wait_interruptible = true;      // any network change ends the wait, else only a resume
    friend bool operator==(const ReconnectPlan&, const ReconnectPlan&) = default;
};

// `random` is drawn anew from [0, 1) for every call.
ReconnectPlan plan_reconnect(const Ended& ended, std::uint32_t failures, double random);

// A Retry-After header as whole seconds: visible ASCII and tabs only, then
// after trimming a decimal integer with an optional "+". Dates and anything
// else give none.
std::optional<Duration> parse_retry_after(std::string_view header);

}  // namespace corvane::relay::policy
