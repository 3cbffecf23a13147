#include "protocol/channel.hpp"

#include "base/async/async.hpp"

#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace corvane::protocol {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
Error stream_error(const error_code& ec) {
    if (ec == asio::error::eof) return Error("unexpected end of file");
    return Error(ec.message());
}
}  // namespace

Task<Status> write_frame(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> body) {
    CO_TRY_ASSIGN(FrameHeader header, encode_frame_header(body.size()));
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(body.data(), body.size())};
    error_code ec;
    co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(stream_error(ec));
    co_return Status{};
}

Task<Result<std::optional<Bytes>>> read_frame(asio::ip::tcp::socket& socket) {
    FrameHeader header{};
    error_code ec;
    co_await asio::async_read(socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
    // An end inside the length prefix is a clean close.
    if (ec == asio::error::eof) co_return std::optional<Bytes>();
    if (ec) co_return unexpected(stream_error(ec));
    CO_TRY_ASSIGN(std::size_t length, decode_frame_length(header));
    Bytes body(length);
    if (length > 0) {
        co_await asio::async_read(socket, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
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

void FrameTransport::close() {
    if (auto* socket = tcp()) {
        error_code ignored;
        socket->close(ignored);
    } else {
        relay()->close();
    }
}

Task<Status> SecureChannel::send_sealed(std::span<const std::uint8_t> data, std::uint8_t flag, Bytes& buffer) {
    CO_TRY_STATUS(seal_chunk(noise_, data, flag, buffer));
    co_return co_await transport_.write_frame(buffer);
}

Task<Status> SecureChannel::send_chunk(std::span<const std::uint8_t> data, bool final) {
    Bytes buffer;
    co_return co_await send_sealed(data, final ? kFinalChunk : kMoreChunks, buffer);
}

Task<Status> SecureChannel::send_blob(std::span<const std::uint8_t> message) {
    CO_TRY_STATUS(check_message_size(message.size()));
    Bytes buffer;
    if (message.empty()) co_return co_await send_sealed({}, kFinalChunk, buffer);
    for (std::size_t at = 0; at < message.size(); at += kChunkDataSize) {
        const std::size_t n = std::min(kChunkDataSize, message.size() - at);
        const bool last = at + n == message.size();
        CO_TRY_STATUS(co_await send_sealed(message.subspan(at, n), last ? kFinalChunk : kMoreChunks, buffer));
    }
    co_return Status{};
}

Task<Result<std::optional<Bytes>>> SecureChannel::receive_blob() {
    ChunkReassembler chunks;
    for (;;) {
        CO_TRY_ASSIGN(std::optional<Bytes> frame, co_await transport_.read_frame());
        if (!frame) {
            CO_TRY_STATUS(chunks.finish());
            co_return std::optional<Bytes>();
        }
        CO_TRY_ASSIGN(std::optional<Bytes> message, chunks.open(noise_, *frame));
        if (message) co_return std::move(message);
    }
}

}  // namespace corvane::protocol
