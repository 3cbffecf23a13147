// Real-time input through send_realtime to a peer process on loopback: events
// per second, and the time from send_realtime to the peer's hand-off to
// injection (after accept_realtime), beside the plain loopback TCP round trip
// between the same two processes; and how long a send takes while the peer's
// address changes under the link. The peer counts lost and reordered events.

#include "base/async/async.hpp"
#include "base/random.hpp"
#include "core/app_core.hpp"
#include "lib/app.hpp"
#include "lib/bench/timing.hpp"
#include "lib/unavailable.hpp"
#include "network/network.hpp"
#include "network/tests/computers.hpp"
#include "permissions/permissions.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace corvane;
using bench::percentile;
using bench::steady_ns;

namespace {

using network::testing::Computer;

void save_state(const std::filesystem::path& dir, const Computer& me, const GroupState& group) {
    (void)storage::StateStore::in_directory(dir).value().save(network::testing::member_state(me, group));
}

// The peer process and this process's own core.
struct Setup {
    std::filesystem::path sender_dir, peer_dir;
    pid_t pid = -1;
    std::FILE* to_peer = nullptr;
    std::FILE* from_peer = nullptr;
    Runtime runtime{2};
    std::shared_ptr<core::AppCore> core;
    std::shared_ptr<network::PeerNetwork> network;
    std::string peer_id;
    PeerEndpoint peer_endpoint;
    std::uint16_t echo_port = 0;

    Setup() {
        permissions::READY.store(true);
        const Computer sender = network::testing::computer(1, "Sender"), peer = network::testing::computer(2, "Peer");
        const GroupState group = network::testing::test_group({sender.identity, peer.identity});
        const auto base = std::filesystem::temp_directory_path() / ("corvane-bench-" + random_uuid_v4());
        sender_dir = base / "sender";
        peer_dir = base / "peer";
        save_state(sender_dir, sender, group);
        save_state(peer_dir, peer, group);
        launch_peer();

        std::istringstream info(ask("info"));
        std::string key;
        std::uint16_t port = 0, udp_port = 0;
        info >> peer_id >> key >> port >> udp_port >> echo_port;

        lib::Setup setup{Clock(std::make_shared<ManualTime>()), sender_dir, IpAddress::v4(127, 0, 0, 1)};
        setup.neighbours.discovery = lib::no_discovery();  // on this machine's own network
        auto app = block_on(runtime.executor(), lib::create(runtime.executor(), std::move(setup)));
        core = app->core;
        network = app->network;
        (void)app->start();
        PeerEndpoint endpoint;
        endpoint.identity = peer.identity;
        endpoint.address = IpAddress::v4(127, 0, 0, 1);
        endpoint.tcp_port = port;
        endpoint.udp_port = udp_port;
        core->note_authenticated_peer(endpoint);
        peer_endpoint = endpoint;
    }

    ~Setup() {
        std::fputs("quit\n", to_peer);
        std::fflush(to_peer);
        int status = 0;
        waitpid(pid, &status, 0);
        core->quit();
        runtime.stop();
        std::error_code ec;
        std::filesystem::remove_all(sender_dir.parent_path(), ec);
    }

    void launch_peer() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) std::abort();
        pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            setenv("CORVANE_DATA_DIR", peer_dir.c_str(), 1);
            execl(CORVANE_REALTIME_PEER, CORVANE_REALTIME_PEER, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_peer = fdopen(in[1], "w");
        from_peer = fdopen(out[0], "r");
    }

    std::string ask(const char* command) {
        std::fprintf(to_peer, "%s\n", command);
        std::fflush(to_peer);
        char line[512] = {};
        if (!std::fgets(line, sizeof line, from_peer)) return {};
        return line;
    }
};

Setup* setup = nullptr;

// Sends the benchmark's events, one after the other as the input sender
// does, `pace` apart (none: as fast as they go). Run on a strand, as the
// sender task is.
// The duration of each send_realtime call, in microseconds.
Task<void> send_events(benchmark::State& state, std::optional<std::chrono::nanoseconds> pace,
                       std::vector<double>& send_us, double& first_send_ns) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = std::chrono::steady_clock::now();
    double n = 0;
    for (auto _ : state) {
        if (pace) {
            timer.expires_at(start + static_cast<std::int64_t>(n) * *pace);
            co_await timer.async_wait(asio::use_awaitable);
        }
        const double t0 = steady_ns();
        if (n == 0) first_send_ns = t0;
        protocol::DatagramEvent event = protocol::InputEvent{protocol::PointerInput{t0, n}};
        auto sent = co_await setup->network->send_realtime(setup->peer_id, std::move(event));
        send_us.push_back((steady_ns() - t0) / 1000.0);
        if (!sent) {
            state.SkipWithError(sent.error().message().c_str());
            break;
        }
        n += 1;
    }
}

void report_arrivals(benchmark::State& state, std::vector<double>& send_us, double first_send_ns) {
    state.counters["send_p50_us"] = percentile(send_us, 0.5);
    state.counters["send_p99_us"] = percentile(send_us, 0.99);
    // Sent means written to the socket: wait for the last events to arrive.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::stod("0" + setup->ask("count")) < static_cast<double>(state.iterations()) &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::istringstream stats(setup->ask("stats"));
    double received = 0, gaps = 0, reordered = 0, p50 = 0, p99 = 0, last_arrival_ns = 0;
    stats >> received >> gaps >> reordered >> p50 >> p99 >> last_arrival_ns;
    state.counters["received"] = received;
    state.counters["lost"] = static_cast<double>(state.iterations()) - received;
    state.counters["reordered"] = reordered;
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    // Events per second from the first send to the last arrival.
    if (last_arrival_ns > first_send_ns)
        state.counters["delivered_per_s"] = received / ((last_arrival_ns - first_send_ns) / 1e9);
    state.SetItemsProcessed(state.iterations());
}

void BM_RealtimeEvents(benchmark::State& state) {
    (void)setup->ask("stats");
    std::vector<double> send_us;
    double first_send_ns = 0;
    block_on(asio::make_strand(setup->runtime.executor()), send_events(state, std::nullopt, send_us, first_send_ns));
    report_arrivals(state, send_us, first_send_ns);
}
BENCHMARK(BM_RealtimeEvents)->UseRealTime()->Iterations(50'000);

void BM_RealtimeAt10kPerSecond(benchmark::State& state) {
    (void)setup->ask("stats");
    std::vector<double> send_us;
    double first_send_ns = 0;
    block_on(asio::make_strand(setup->runtime.executor()),
             send_events(state, std::chrono::microseconds(100), send_us, first_send_ns));
    report_arrivals(state, send_us, first_send_ns);
}
BENCHMARK(BM_RealtimeAt10kPerSecond)->UseRealTime()->Iterations(30'000);

// A second way to the peer, through this process, that holds every byte
// for `delay` each way: a slow path, as over a weak wireless link.
class SlowPath {
public:
    SlowPath(std::uint16_t target, std::chrono::milliseconds delay)
        : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}), target_(target), delay_(delay) {
        spawn_detached(io_.get_executor(), accept());
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SlowPath() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    using Socket = std::shared_ptr<asio::ip::tcp::socket>;
    struct Queue {
        std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>> items;
        bool ended = false;
    };

    Task<void> pump(Socket from, Socket to) {
        auto queue = std::make_shared<Queue>();
        spawn_detached(io_.get_executor(), deliver(to, queue));
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
            boost::system::error_code ec;
            const auto n =
                co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            queue->items.emplace_back(std::chrono::steady_clock::now() + delay_,
                                      Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
        }
        queue->ended = true;
    }
    // What came in, each piece `delay` later, in order.
    Task<void> deliver(Socket to, std::shared_ptr<Queue> queue) {
        asio::steady_timer timer(io_);
        for (;;) {
            if (queue->items.empty()) {
                if (queue->ended) break;
                timer.expires_after(std::chrono::microseconds(200));
            } else {
                timer.expires_at(queue->items.front().first);
            }
            co_await timer.async_wait(asio::use_awaitable);
            if (queue->items.empty() || queue->items.front().first > std::chrono::steady_clock::now()) continue;
            boost::system::error_code ec;
            co_await asio::async_write(*to, asio::buffer(queue->items.front().second),
                                       asio::redirect_error(asio::use_awaitable, ec));
            queue->items.pop_front();
            if (ec) break;
        }
        boost::system::error_code ignored;
        to->shutdown(asio::socket_base::shutdown_send, ignored);
    }
    Task<void> accept() {
        for (;;) {
            auto in = std::make_shared<asio::ip::tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
            auto out = std::make_shared<asio::ip::tcp::socket>(io_);
            co_await out->async_connect({asio::ip::make_address_v4("127.0.0.1"), target_}, asio::use_awaitable);
            in->set_option(asio::ip::tcp::no_delay(true));
            out->set_option(asio::ip::tcp::no_delay(true));
            spawn_detached(io_.get_executor(), pump(in, out));
            spawn_detached(io_.get_executor(), pump(out, in));
        }
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t target_;
    std::chrono::milliseconds delay_;
    std::thread thread_;
};

// Pointer moves 1 ms apart, while the peer's address changes every 100
// events, from its own port to a slow path to it (20 ms each way) and back:
// the time each send_realtime call takes, its worst, and what arrived.
void BM_RealtimeWhileTheAddressChanges(benchmark::State& state) {
    SlowPath slow(setup->peer_endpoint.tcp_port, std::chrono::milliseconds(20));
    std::vector<double> send_us;
    double first_send_ns = 0;
    std::size_t changes = 0;
    auto move = [&](bool slowly) {
        PeerEndpoint at = setup->peer_endpoint;
        if (slowly) at.tcp_port = slow.port();
        setup->core->note_authenticated_peer(at);
        ++changes;
    };
    // The link stands on the peer's own port before the first change.
    setup->core->note_authenticated_peer(setup->peer_endpoint);
    const double before = std::stod("0" + setup->ask("count"));
    if (auto first = block_on(asio::make_strand(setup->runtime.executor()),
                              setup->network->send_realtime(setup->peer_id,
                                                            protocol::InputEvent{protocol::PointerInput{steady_ns(), -1}}));
        !first) {
        state.SkipWithError(first.error().message().c_str());
        return;
    }
    while (std::stod("0" + setup->ask("count")) <= before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)setup->ask("stats");
    auto sends = [&]() -> Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto start = std::chrono::steady_clock::now();
        std::int64_t n = 0;
        for (auto _ : state) {
            if (n % 100 == 99) move(n / 100 % 2 == 0);
            timer.expires_at(start + n * std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
            const double t0 = steady_ns();
            if (n == 0) first_send_ns = t0;
            protocol::DatagramEvent event = protocol::InputEvent{protocol::PointerInput{t0, static_cast<double>(n)}};
            auto sent = co_await setup->network->send_realtime(setup->peer_id, std::move(event));
            send_us.push_back((steady_ns() - t0) / 1000.0);
            if (!sent) {
                state.SkipWithError(sent.error().message().c_str());
                break;
            }
            ++n;
        }
    };
    block_on(asio::make_strand(setup->runtime.executor()), sends());
    state.counters["send_max_us"] = send_us.empty() ? 0 : *std::max_element(send_us.begin(), send_us.end());
    state.counters["address_changes"] = static_cast<double>(changes);
    report_arrivals(state, send_us, first_send_ns);
    setup->core->note_authenticated_peer(setup->peer_endpoint);
}
BENCHMARK(BM_RealtimeWhileTheAddressChanges)->UseRealTime()->Iterations(3'000);

// The same machine's plain TCP round trip between the two processes, with
// a message of a real-time event's size on the wire.
void BM_LoopbackTcpRoundTrip(benchmark::State& state) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), setup->echo_port});
    socket.set_option(asio::ip::tcp::no_delay(true));
    std::array<std::uint8_t, 96> message{}, answer{};
    std::vector<double> rtt_us;
    rtt_us.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const double t0 = steady_ns();
        asio::write(socket, asio::buffer(message));
        asio::read(socket, asio::buffer(answer));
        rtt_us.push_back((steady_ns() - t0) / 1000.0);
    }
    state.counters["p50_us"] = percentile(rtt_us, 0.5);
    state.counters["p99_us"] = percentile(rtt_us, 0.99);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackTcpRoundTrip)->UseRealTime()->Iterations(50'000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Setup s;
    setup = &s;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
