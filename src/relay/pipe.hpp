#pragma once
// One stream to a member through the Internet relay: an ordered, reliable
// channel of byte frames. For now the stream is in memory: make_pipe_pair
// gives two connected ends.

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

    RelayPipe(RelayPipe&& other) noexcept;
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
    struct Link;
    RelayPipe(std::shared_ptr<Link> link, int side) : link_(std::move(link)), side_(side) {}
    friend std::pair<RelayPipe, RelayPipe> make_pipe_pair();

    std::shared_ptr<Link> link_;
    int side_ = 0;
};

// Two connected in-memory ends: frames sent on one arrive in order on the
// other.
std::pair<RelayPipe, RelayPipe> make_pipe_pair();

}  // namespace corvane::relay
