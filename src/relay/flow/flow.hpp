#pragma once
// Flow control and pacing of relay streams, without I/O or locks (callers
// hold their own):
//
// - SessionFlow: the send side of one session: per-stream credit windows
//   and the session's data in flight (786,432 bytes / 16 frames for bulk,
//   1,048,576 bytes / 32 frames for urgent frames).
// - SessionReceive: the receive side of one session: per-stream credit and
//   what the readers took since the last grant; it says which window frames
//   to send back.
// - Pacing: the connection's two token buckets (frames and bytes) below the
//   rates the relay announced; bulk frames leave a quarter of each bucket.
// - TokenBucket: one bucket, also used for the pace of control messages.

#include "base/clock.hpp"
#include "relay/wire/uuid.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace corvane::relay::flow {

using StreamId = wire::Uuid;

inline constexpr std::uint64_t kInitialCredit = 262'144;
inline constexpr std::uint64_t kMaxCredit = 67'108'864;
inline constexpr std::uint64_t kGrantBytes = 65'536;
inline constexpr std::uint32_t kGrantFrames = 8;
// Frames read and not yet granted on all streams of a session together; at
// this many every stream grants what it holds, so that streams which stay
// below their own threshold cannot hold the sender's session slots.
inline constexpr std::uint32_t kSessionGrantFrames = 8;

struct InFlightLimit {
    std::uint64_t bytes;
    std::uint64_t frames;
};
inline constexpr InFlightLimit kUrgentLimit{1'048'576, 32};
inline constexpr InFlightLimit kBulkLimit{786'432, 16};

enum class Reservation { Granted, Blocked, Closed };

struct SendWindow {
    std::uint64_t credit = kInitialCredit;
    std::uint64_t outstanding = 0;  // sent, not yet acknowledged
    std::uint64_t acked = 0;        // acknowledged, not yet matched to whole frames
    std::deque<std::uint64_t> unacked_frames;
};

class SessionFlow {
public:
    // A fresh window, replacing an old one of the same id.
    void open_stream(const StreamId& id);
    // Takes credit and a session slot for one data frame, or changes nothing.
    Reservation reserve(const StreamId& id, std::uint64_t bytes, bool bulk);
    // Credit granted back by the peer; false when the stream has no window.
    bool grant(const StreamId& id, std::uint64_t credit);
    // Removes the window and what it held in flight; false when there was none.
    bool close_stream(const StreamId& id);
    // The session ended: no window, nothing in flight.
    void close_all();

    [[nodiscard]] const SendWindow* window(const StreamId& id) const;
    [[nodiscard]] std::uint64_t in_flight_bytes() const { return in_flight_bytes_; }
    [[nodiscard]] std::uint64_t in_flight_frames() const { return in_flight_frames_; }

private:
    std::map<StreamId, SendWindow> streams_;
    std::uint64_t in_flight_bytes_ = 0;
    std::uint64_t in_flight_frames_ = 0;
};

struct RecvWindow {
    std::uint64_t remaining = kInitialCredit;  // bytes the peer may still send
    std::uint64_t pending_bytes = 0;           // read since the last grant
    std::uint32_t pending_frames = 0;
};

struct Grant {
    StreamId stream{};
    std::uint32_t credit = 0;
    friend bool operator==(const Grant&, const Grant&) = default;
};

class SessionReceive {
public:
    void open_stream(const StreamId& id);
    void close_stream(const StreamId& id);
    // An incoming data frame: false (and nothing changed) when it exceeds the
    // stream's remaining credit or the stream is unknown.
    bool accept_data(const StreamId& id, std::uint64_t bytes);
    // The stream's reader took a frame of `bytes`: the grants to send now.
    std::vector<Grant> on_read(const StreamId& id, std::uint64_t bytes);

    [[nodiscard]] const RecvWindow* window(const StreamId& id) const;

private:
    // Grants what the stream holds (at most 2^32 - 1 bytes at once).
    std::optional<Grant> grant_pending(const StreamId& id, RecvWindow& window);

    std::map<StreamId, RecvWindow> streams_;
    std::uint32_t pending_frames_ = 0;  // over all streams
};

// Tokens refilled at `rate` per second up to `capacity`; they may run below
// zero (a debt that refills like any other deficit).
class TokenBucket {
public:
    TokenBucket(double rate, double capacity, MonoTime now)
        : rate_(rate), capacity_(capacity), tokens_(capacity), last_(now) {}
    void refill(MonoTime now);
    // After a refill, takes one token when there is one.
    bool take(MonoTime now);
    void spend(double amount) { tokens_ -= amount; }

    [[nodiscard]] double tokens() const { return tokens_; }
    [[nodiscard]] double rate() const { return rate_; }
    [[nodiscard]] double capacity() const { return capacity_; }

private:
    double rate_;
    double capacity_;
    double tokens_;
    MonoTime last_;
};

// What one signed-in connection takes from the relay: messages, their
// bytes and the streams members open through it, each at most so many a
// second over two seconds. Far more than members send each other (a
// member's relay stream is paced to 6.3 MB/s), far less than a relay can
// flood with: past any of them the relay is flooding, and the connection
// is left.
class ReceiveBudget {
public:
    static constexpr double kBytesPerSecond = 32.0 * 1024 * 1024;
    static constexpr double kMessagesPerSecond = 8192;
    static constexpr double kOpensPerSecond = 64;
    static constexpr double kSeconds = 2;

    explicit ReceiveBudget(MonoTime now);
    // A message of `bytes` arrived (a WebSocket ping or pong is one too).
    void message(std::size_t bytes, MonoTime now);
    void stream_opened(MonoTime now);
    // What the relay sent too much of first ("bytes", "messages",
    // "streams"); none while within.
    [[nodiscard]] const char* exceeded() const { return exceeded_; }

private:
    void spend(TokenBucket& bucket, double amount, const char* what, MonoTime now);
    TokenBucket bytes_;
    TokenBucket messages_;
    TokenBucket opens_;
    const char* exceeded_ = nullptr;
};

class Pacing {
public:
    // From the relay's announced limits: 0.8 x each, frames clamped to
    // 1..500 per second and bytes to 1,024..6,291,456; each bucket holds a
    // tenth of its rate (frames at least one) and starts full.
    Pacing(std::uint64_t max_frames_per_second, std::uint64_t max_bytes_per_second, MonoTime now);

    // None when a frame of `bytes` (headers included) may go now, its
    // tokens taken; else how long to wait (at least 1 ms), nothing taken.
    std::optional<std::chrono::nanoseconds> try_take(std::uint64_t bytes, bool bulk, MonoTime now);
    // Control frames never wait: one frame and `bytes` are taken regardless.
    void charge(std::uint64_t bytes, MonoTime now);

    [[nodiscard]] const TokenBucket& frames() const { return frames_; }
    [[nodiscard]] const TokenBucket& bytes() const { return bytes_; }

private:
    TokenBucket frames_;
    TokenBucket bytes_;
};

}  // namespace corvane::relay::flow
