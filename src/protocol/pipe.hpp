#pragma once
// One stream to a member through the Internet relay: an ordered, reliable
// channel of byte frames, which the secure channel runs on. What carries the
// frames is the pipe's end: a stream inside a relay session, or, for tests,
// one side of an in-memory pair (make_pipe_pair).

#include "base/encoding.hpp"
#include "base/result.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace corvane::relay {

class RelayPipe {
public:
    // Header bytes charged per frame; a frame's data plus these must fit the
    // largest relay frame.
    static constexpr std::size_t kFrameOverhead = 44;
    static constexpr std::size_t kMaxFrameBytes = 262'144;

    // What carries one pipe's frames.
    class End {
    public:
        virtual ~End() = default;
        virtual boost::asio::awaitable<Status> send_frame(std::span<const std::uint8_t> data) = 0;
        virtual boost::asio::awaitable<std::optional<Bytes>> receive_frame() = 0;
        // Idempotent; ends a waiting receive_frame.
        virtual void close() = 0;
    };

    explicit RelayPipe(std::unique_ptr<End> end) : end_(std::move(end)) {}
    RelayPipe(RelayPipe&& other) noexcept = default;
    RelayPipe& operator=(RelayPipe&& other) noexcept;
    RelayPipe(const RelayPipe&) = delete;
    RelayPipe& operator=(const RelayPipe&) = delete;
    ~RelayPipe();  // closes

    // Queues one frame. Fails with "encrypted relay frame has an invalid size"
    // (empty or too large) or "encrypted relay stream is closed".
    boost::asio::awaitable<Status> send_frame(std::span<const std::uint8_t> data);
    // The next frame in order; none once the stream has ended.
    boost::asio::awaitable<std::optional<Bytes>> receive_frame();
    // Ends the stream in both directions; the peer still reads what was
    // queued before. Idempotent.
    void close();

private:
    std::unique_ptr<End> end_;
};

// Two connected in-memory ends: frames sent on one arrive in order on the
// other.
std::pair<RelayPipe, RelayPipe> make_pipe_pair();

}  // namespace corvane::relay
