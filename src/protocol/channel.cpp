#include "protocol/channel.hpp"

#include "base/async/async.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>

#include <poll.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::protocol {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
Error stream_error(const error_code& ec) {
    if (ec == asio::error::eof) return Error("unexpected end of file");
    return Error(ec.message());
}

// Frames that can move at once are read and written in place, without a trip
// through the scheduler: a real-time event then costs one system call on
// each side. A reader goes in place for up to kInlineReads frames in a row
// and then waits its turn once, so a flooding peer cannot keep a worker to
// itself.
constexpr int kInlineReads = 16;
thread_local int inline_reads = 0;

bool make_non_blocking(asio::ip::tcp::socket& socket) {
    if (socket.non_blocking()) return true;
    error_code ec;
    socket.non_blocking(true, ec);
    return !ec;
}

bool may_read_inline(asio::ip::tcp::socket& socket) {
    if (inline_reads >= kInlineReads) {
        inline_reads = 0;
        return false;
    }
    ++inline_reads;
    return make_non_blocking(socket);
}

bool would_block(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// Reads what has already arrived into `buffer`, without waiting; the count
// read. `ec` is left clear when the rest has not arrived yet.
std::size_t read_ready(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, error_code& ec) {
    std::size_t total = 0;
    while (buffer.size() > 0) {
        const std::size_t n = socket.read_some(buffer, ec);
        if (ec) {
            if (would_block(ec)) ec.clear();
            break;
        }
        total += n;
        buffer += n;
    }
    return total;
}

// Reads all of `buffer`: first what has arrived, then by waiting.
Task<error_code> read_all(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, bool inline_ok) {
    error_code ec;
    if (inline_ok) {
        buffer += read_ready(socket, buffer, ec);
        if (ec || buffer.size() == 0) co_return ec;
    }
    co_await asio::async_read(socket, buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

using FrameBuffers = std::array<asio::const_buffer, 2>;

// Writes as much of the frame as the socket takes now, advancing `buffers`.
Status write_ready(asio::ip::tcp::socket& socket, FrameBuffers& buffers) {
    if (!make_non_blocking(socket)) return Status{};
    while (buffers[1].size() > 0) {
        error_code ec;
        const std::size_t n = socket.write_some(buffers, ec);
        if (ec) {
            if (would_block(ec)) break;
            return unexpected(stream_error(ec));
        }
        const std::size_t from_header = std::min(n, buffers[0].size());
        buffers[0] += from_header;
        buffers[1] += n - from_header;
    }
    return Status{};
}

// Writes the rest of a frame, waiting for room.
Task<Status> write_rest(asio::ip::tcp::socket& socket, FrameBuffers buffers) {
    error_code ec;
    co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(stream_error(ec));
    co_return Status{};
}

// Writes the rest of a frame within `limit`: none when the limit passed
// first, and the socket is then closed.
Task<std::optional<Status>> write_rest_within(asio::ip::tcp::socket& socket, FrameBuffers buffers, Timeout limit,
                                              const Clock& clock) {
    auto written = co_await within(clock, limit, write_rest(socket, buffers));
    if (!written) {
        error_code ignored;
        socket.close(ignored);
    }
    co_return written;
}

// Writes one frame, in place as far as the socket takes it and then by
// waiting, within `limit`: none when the limit passed first, and the socket
// is then closed. The clock is read only when the frame has to wait.
Task<std::optional<Status>> write_frame_within(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> body,
                                               Timeout limit, const Clock& clock) {
    auto header = encode_frame_header(body.size());
    if (!header) co_return Status(unexpected(std::move(header).error()));
    FrameBuffers buffers{asio::buffer(*header), asio::buffer(body.data(), body.size())};
    if (auto ok = write_ready(socket, buffers); !ok) co_return Status(std::move(ok));
    if (buffers[1].size() == 0) co_return Status{};
    co_return co_await write_rest_within(socket, buffers, limit, clock);
}

// Waits until the socket takes more bytes; an error shows in the next write.
Task<void> writable(asio::ip::tcp::socket& socket) {
    error_code ec;
    co_await socket.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
}

// Writes one frame as long as each wait for room ends within `idle`.
Task<std::optional<Status>> write_frame_progressing(asio::ip::tcp::socket& socket,
                                                    std::span<const std::uint8_t> body, Timeout idle,
                                                    const Clock& clock) {
    auto header = encode_frame_header(body.size());
    if (!header) co_return Status(unexpected(std::move(header).error()));
    FrameBuffers buffers{asio::buffer(*header), asio::buffer(body.data(), body.size())};
    for (;;) {
        if (auto ok = write_ready(socket, buffers); !ok) co_return Status(std::move(ok));
        if (buffers[1].size() == 0) co_return Status{};
        // Room for at least one byte, or the end of the wait.
        const bool room = co_await within(clock, idle, writable(socket));
        if (!room) {
            error_code ignored;
            socket.close(ignored);
            co_return std::nullopt;
        }
    }
}

// Reads until the peer's end of the stream, dropping what comes.
Task<error_code> read_to_end(asio::ip::tcp::socket& socket) {
    std::array<std::uint8_t, 512> sink{};
    for (;;) {
        error_code ec;
        co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) co_return error_code{};
        if (ec) co_return ec;
    }
}

// The bytes sent on the socket that the peer has not acknowledged (and our
// end of the stream, once sent and not acknowledged, as one more).
std::optional<int> unacknowledged(asio::ip::tcp::socket& socket) {
    int n = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &n) != 0) return std::nullopt;
    return n;
}

// Whether the peer refused bytes it was sent (a reset after its close).
bool refused(asio::ip::tcp::socket& socket) {
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0;
}

}  // namespace

Task<Status> write_frame(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> body) {
    co_return *co_await write_frame_within(socket, body, Timeout::max(), Clock{});
}

Task<Result<std::optional<Bytes>>> read_frame(asio::ip::tcp::socket& socket) {
    FrameHeader header{};
    const bool inline_ok = may_read_inline(socket);
    error_code ec = co_await read_all(socket, asio::buffer(header), inline_ok);
    // An end inside the length prefix is a clean close.
    if (ec == asio::error::eof) co_return std::optional<Bytes>();
    if (ec) co_return unexpected(stream_error(ec));
    CO_TRY_ASSIGN(std::size_t length, decode_frame_length(header));
    Bytes body(length);
    if (length > 0) {
        ec = co_await read_all(socket, asio::buffer(body), inline_ok);
        if (ec) co_return unexpected(stream_error(ec));
    }
    co_return std::optional<Bytes>(std::move(body));
}

Task<Result<std::optional<Bytes>>> FrameTransport::read_frame() {
    if (auto* socket = tcp()) co_return co_await protocol::read_frame(*socket);
    co_return co_await relay()->receive_frame();
}

Task<Status> FrameTransport::write_frame(std::span<const std::uint8_t> body) {
    if (auto* socket = tcp()) co_return co_await protocol::write_frame(*socket, body);
    co_return co_await relay()->send_frame(body);
}

bool FrameTransport::peer_closed() {
    auto* socket = tcp();
    if (!socket) return false;
    if (!socket->is_open()) return true;
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;  // the peer's end of the stream
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return false;
}

bool FrameTransport::takes_frame_now() {
    auto* socket = tcp();
    if (!socket || !socket->is_open()) return false;
    pollfd fd{socket->native_handle(), POLLOUT | POLLRDHUP, 0};
    if (::poll(&fd, 1, 0) != 1) return false;
    return (fd.revents & POLLOUT) && !(fd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

Status FrameTransport::move_to(const asio::any_io_executor& executor) {
    auto* socket = tcp();
    if (!socket) return Status{};
    error_code ec;
    const auto protocol = socket->local_endpoint(ec).protocol();
    if (ec) return unexpected(stream_error(ec));
    const int fd = socket->release(ec);
    if (ec) return unexpected(stream_error(ec));
    Tcp moved(executor);
    moved.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return unexpected(stream_error(ec));
    }
    kind_.emplace<Tcp>(std::move(moved));
    return Status{};
}

void FrameTransport::close() {
    if (auto* socket = tcp()) {
        error_code ignored;
        socket->close(ignored);
    } else {
        relay()->close();
    }
}

Task<Status> SecureChannel::send_sealed(std::span<const std::uint8_t> data, std::uint8_t flag) {
    CO_TRY_STATUS(seal_chunk(noise_, data, flag, send_buffer_));
    co_return co_await transport_.write_frame(send_buffer_);
}

Task<Status> SecureChannel::send_blob(std::span<const std::uint8_t> message) {
    CO_TRY_STATUS(check_message_size(message.size()));
    if (message.empty()) co_return co_await send_sealed({}, kFinalChunk);
    for (std::size_t at = 0; at < message.size(); at += kChunkDataSize) {
        const std::size_t n = std::min(kChunkDataSize, message.size() - at);
        const bool last = at + n == message.size();
        CO_TRY_STATUS(co_await send_sealed(message.subspan(at, n), last ? kFinalChunk : kMoreChunks));
    }
    co_return Status{};
}

Task<std::optional<Status>> SecureChannel::send_blob_within(std::span<const std::uint8_t> message, Timeout limit,
                                                            Clock clock) {
    auto* socket = transport_.tcp();
    if (!socket || message.size() > kChunkDataSize) {
        auto sent = co_await within(clock, limit, send_blob(message));
        if (!sent) transport_.close();
        co_return sent;
    }
    // One chunk on TCP: most often written at once, with no clock to read.
    if (auto ok = seal_chunk(noise_, message, kFinalChunk, send_buffer_); !ok) co_return Status(std::move(ok));
    co_return co_await write_frame_within(*socket, send_buffer_, limit, clock);
}

Result<Bytes> SecureChannel::send_blob_now(std::span<const std::uint8_t> message) {
    auto* socket = transport_.tcp();
    if (!socket || message.size() > kChunkDataSize) return fail("only a one-chunk message on TCP is sent at once");
    TRY_STATUS(seal_chunk(noise_, message, kFinalChunk, send_buffer_));
    auto header = encode_frame_header(send_buffer_.size());
    if (!header) return unexpected(std::move(header).error());
    FrameBuffers buffers{asio::buffer(*header), asio::buffer(send_buffer_)};
    if (auto ok = write_ready(*socket, buffers); !ok) return unexpected(std::move(ok).error());
    Bytes rest;
    rest.reserve(buffers[0].size() + buffers[1].size());
    for (const auto& b : buffers) {
        const auto* at = static_cast<const std::uint8_t*>(b.data());
        rest.insert(rest.end(), at, at + b.size());
    }
    return rest;
}

Task<std::optional<Status>> SecureChannel::send_rest_within(Bytes rest, Timeout limit, Clock clock) {
    auto* socket = transport_.tcp();
    if (!socket) co_return Status(fail("the rest of a frame goes only on TCP"));
    co_return co_await write_rest_within(*socket, FrameBuffers{asio::buffer(rest), asio::const_buffer()}, limit, clock);
}

Task<std::optional<Status>> SecureChannel::write_progressing(Timeout idle, const Clock& clock) {
    if (auto* socket = transport_.tcp()) co_return co_await write_frame_progressing(*socket, send_buffer_, idle, clock);
    auto sent = co_await within(clock, idle, transport_.relay()->send_frame(send_buffer_));
    if (!sent) transport_.close();
    co_return sent;
}

Task<std::optional<Status>> SecureChannel::send_blob_progressing(std::span<const std::uint8_t> message, Timeout idle,
                                                                 Clock clock) {
    if (auto ok = check_message_size(message.size()); !ok) co_return Status(std::move(ok));
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(kChunkDataSize, message.size() - at);
        const bool last = at + n == message.size();
        if (auto ok = seal_chunk(noise_, message.subspan(at, n), last ? kFinalChunk : kMoreChunks, send_buffer_); !ok)
            co_return Status(std::move(ok));
        auto written = co_await write_progressing(idle, clock);
        if (!written || !*written) co_return written;
        at += n;
    } while (at < message.size());
    co_return Status{};
}

Task<Status> SecureChannel::end_once_read(Timeout idle, Clock clock) {
    constexpr const char* kUnread = "the peer closed the channel before it read the message";
    auto* socket = transport_.tcp();
    if (!socket) co_return Status{};
    error_code ec;
    socket->shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return unexpected(stream_error(ec).context(kUnread));
    // Bytes on their way keep the wait going: the limit counts from the last
    // one the peer took. Our end of the stream counts as one byte.
    constexpr Timeout kLook = std::chrono::seconds(1);
    auto left = unacknowledged(*socket);
    MonoTime quiet_since = clock.mono();
    for (;;) {
        const MonoTime now = clock.mono();
        if (now - quiet_since >= idle) {
            transport_.close();
            co_return fail("the peer did not close the channel after the message");
        }
        const Timeout rest = idle - (now - quiet_since);
        const Timeout wait = left.value_or(0) > 1 ? std::min(kLook, rest) : rest;
        auto ended = co_await within(clock, wait, read_to_end(*socket));
        if (ended) {
            if (*ended) co_return unexpected(stream_error(*ended).context(kUnread));
            // A peer that read everything closes after all of it arrived;
            // one that closed before could not have read the rest, and what
            // came after its close was refused.
            if (auto unread = unacknowledged(*socket); !unread || *unread > 1 || refused(*socket))
                co_return fail(kUnread);
            co_return Status{};
        }
        auto now_left = unacknowledged(*socket);
        if (now_left && left && *now_left < *left) quiet_since = clock.mono();
        left = now_left;
    }
}

Task<Result<std::optional<Bytes>>> SecureChannel::receive_blob(MessageLimit limit, MessageTurn turn) {
    ChunkReassembler chunks(std::move(limit));
    for (;;) {
        CO_TRY_ASSIGN(std::optional<Bytes> frame, co_await transport_.read_frame());
        if (!frame) {
            CO_TRY_STATUS(chunks.finish());
            co_return std::optional<Bytes>();
        }
        const bool starting = !chunks.holds_data();
        auto opened = chunks.open(noise_, std::move(*frame));
        if (opened && !std::exchange(heard_from_peer_, true) && on_first_heard_) std::exchange(on_first_heard_, {})();
        CO_TRY_ASSIGN(std::optional<Bytes> message, std::move(opened));
        if (message) co_return std::move(message);
        if (turn && starting && chunks.holds_data()) CO_TRY_STATUS(co_await turn(chunks.held()));
    }
}

}  // namespace corvane::protocol
