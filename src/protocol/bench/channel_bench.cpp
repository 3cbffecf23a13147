// Costs of the secure channel: the IK handshake in memory, transport
// throughput of full chunks, a one-chunk round trip over loopback TCP
// beside a plain TCP round trip of the same size, and the memory a large
// received message leaves behind.

#include "base/memory.hpp"
#include "protocol/handshake.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <benchmark/benchmark.h>

#include <array>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace corvane;
using namespace corvane::protocol;
namespace asio = boost::asio;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

void BM_Handshake(benchmark::State& state) {
    const KeyPair initiator_keys = generate_noise_keypair().value();
    const KeyPair responder_keys = generate_noise_keypair().value();
    std::array<std::uint8_t, kHandshakeBufferSize> wire{}, plain{};
    for (auto _ : state) {
        auto initiator =
            noise::HandshakeState::initiator(initiator_keys.private_key.bytes(), responder_keys.public_key).value();
        auto responder = noise::HandshakeState::responder(responder_keys.private_key.bytes()).value();
        std::size_t n = initiator.write_message({}, wire).value();
        (void)responder.read_message(std::span(wire).first(n), plain).value();
        n = responder.write_message({}, wire).value();
        (void)initiator.read_message(std::span(wire).first(n), plain).value();
        benchmark::DoNotOptimize(std::move(initiator).into_transport().value());
        benchmark::DoNotOptimize(std::move(responder).into_transport().value());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake);

noise::TransportState fixed(bool sender) {
    Key32 a{}, b{};
    a.fill(1);
    b.fill(2);
    return sender ? noise::TransportState::from_keys(a, b) : noise::TransportState::from_keys(b, a);
}

// Seal one 60,000-byte chunk, or seal and open it (arg 1).
void BM_TransportChunk(benchmark::State& state) {
    const bool open = state.range(0) == 1;
    auto sender = fixed(true), receiver = fixed(false);
    const Bytes data(kChunkDataSize, 0x5a);
    Bytes frame;
    ChunkReassembler chunks;
    for (auto _ : state) {
        (void)seal_chunk(sender, data, kFinalChunk, frame);
        if (open) benchmark::DoNotOptimize(chunks.open(receiver, frame).value());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkDataSize));
    state.SetLabel(open ? "seal+open" : "seal");
}
BENCHMARK(BM_TransportChunk)->Arg(0)->Arg(1);

// An echo peer on its own thread; the benchmark thread drives the client.
struct EchoPeer {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    KeyPair keys = generate_noise_keypair().value();
    std::thread thread;

    template <typename Serve>
    explicit EchoPeer(Serve serve) {
        asio::co_spawn(
            io,
            [this, serve]() -> asio::awaitable<void> {
                tcp::socket s = co_await acceptor.async_accept(use_awaitable);
                co_await serve(std::move(s), keys.private_key);
            },
            asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~EchoPeer() { thread.join(); }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// The process's anonymous resident memory, in kB.
double anonymous_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("RssAnon:")) return std::stod(line.substr(8));
    return 0;
}

// A 50 MB message joined as the program's workers join it, its chunks read
// on one thread after another (each has an arena of its own), then freed
// and the free memory handed back: what stays resident (kept_MB). Once per
// process, as the allocator's state is the process's.
void BM_LargeMessageKept(benchmark::State& state) {
    return_large_buffers_when_freed();
    const Bytes data(kChunkDataSize, 0x5a);
    const double before = anonymous_kb();
    double kept = 0;
    for (auto _ : state) {
        ChunkReassembler chunks;
        std::optional<Bytes> message;
        std::promise<void> done;
        std::shared_future<void> over = done.get_future().share();
        std::vector<std::thread> workers;
        // Where each worker stops: the message's buffer, grown in steps, moves
        // to a new one at each, in the arena of the thread then reading.
        for (std::size_t until : {std::size_t{1'900'000}, std::size_t{3'800'000}, std::size_t{50'000'000}}) {
            auto fed = std::make_shared<std::promise<void>>();
            auto fed_now = fed->get_future();
            workers.emplace_back([&chunks, &message, &data, over, fed, until] {
                Bytes frame(1 + kChunkDataSize);
                std::copy(data.begin(), data.end(), frame.begin() + 1);
                while (chunks.held().size() + kChunkDataSize < until) {
                    frame[0] = kMoreChunks;
                    (void)chunks.feed(frame);
                }
                if (until == 50'000'000) {
                    frame[0] = kFinalChunk;
                    message = chunks.feed(frame).value();
                }
                fed->set_value();
                over.wait();  // the worker lives on, as the program's do
            });
            fed_now.wait();
        }
        message.reset();
        release_free_memory();
        kept = anonymous_kb() - before;
        done.set_value();
        for (auto& w : workers) w.join();
    }
    state.counters["kept_MB"] = kept / 1024;
}
BENCHMARK(BM_LargeMessageKept)->Iterations(1);

void BM_RoundTripSecure(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    EchoPeer peer([](tcp::socket s, PrivateKey key) -> asio::awaitable<void> {
        auto accepted = co_await accept(std::move(s), key);
        if (!accepted) co_return;
        while (auto message = co_await accepted->channel.receive_blob()) {
            if (!*message || !co_await accepted->channel.send_blob(**message)) break;
        }
    });
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            PeerEndpoint endpoint;
            endpoint.address = IpAddress::v4(127, 0, 0, 1);
            endpoint.tcp_port = peer.port();
            endpoint.identity.public_key = encode_key(peer.keys.public_key);
            auto channel =
                co_await initiate_with_timeout(endpoint, generate_noise_keypair()->private_key, kHandshakeTimeout);
            if (!channel) {
                state.SkipWithError(channel.error().message().c_str());
                co_return;
            }
            const Bytes message(size, 0x33);
            for (auto _ : state) {
                (void)co_await channel->send_blob(message);
                benchmark::DoNotOptimize(co_await channel->receive_blob());
            }
        },
        asio::detached);
    io.run();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RoundTripSecure)->Arg(64)->Arg(16384)->Arg(60000)->UseRealTime();

void BM_RoundTripPlainTcp(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    EchoPeer peer([size](tcp::socket s, PrivateKey) -> asio::awaitable<void> {
        s.set_option(tcp::no_delay(true));
        Bytes buffer(size);
        boost::system::error_code ec;
        for (;;) {
            co_await asio::async_read(s, asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            co_await asio::async_write(s, asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
            if (ec) break;
        }
    });
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket s(io);
            co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), peer.port()), use_awaitable);
            s.set_option(tcp::no_delay(true));
            Bytes message(size, 0x33), answer(size);
            for (auto _ : state) {
                co_await asio::async_write(s, asio::buffer(message), use_awaitable);
                co_await asio::async_read(s, asio::buffer(answer), use_awaitable);
            }
        },
        asio::detached);
    io.run();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RoundTripPlainTcp)->Arg(64)->Arg(16384)->Arg(60000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
