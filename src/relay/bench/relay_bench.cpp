// The relay client against the test relay on loopback, on real time:
// - the relay's plain ping round trip (a signed-in connection sends "ping"
//   and waits for "pong"), back to back,
// - real-time input through the relay: a secure channel on an urgent stream,
//   one small message every 4 ms (below the relay's frame pacing), from the
//   send to the peer's receive, each 2 ms from a plain ping to the same
//   relay: both then find the threads they cross asleep, as input does, and
//   both meet the same moment's machine,
// - bulk throughput of a secure channel on an ordinary stream beside the
//   byte pacing the relay allows (0.8 x 8,388,608 clamped to 6,291,456 B/s),
// - a thousand sign-ins in a row, with the resident memory and the open
//   descriptors before and after,
// - a relay that floods a member with full frames for no session for 40 s:
//   the member's processor time, what the relay sent, its sign-ins.

#include "base/random.hpp"
#include "protocol/handshake.hpp"
#include "relay/relay_client.hpp"
#include "relay/testrelay/test_relay.hpp"
#include "relay/tests/support.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/strand.hpp>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace corvane;
using namespace corvane::relay;
using namespace corvane::relay::testing;
using namespace std::chrono_literals;

namespace {

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <typename T>
T wait_for(const std::shared_ptr<std::future<T>>& f) {
    if (f->wait_for(60s) != std::future_status::ready) throw std::runtime_error("a benchmark step did not end");
    return f->get();
}

struct Node {
    Device device;
    std::shared_ptr<FakeHost> host;
    std::shared_ptr<RelayClient> client;
};

// Two members signed in to one test relay, and a secure channel between them
// on an urgent stream and on an ordinary one.
struct Pair {
    Runtime runtime{4};
    std::unique_ptr<TestRelay> relay = TestRelay::start();
    Bytes secret = Bytes(32, 9);
    Node a, b;
    std::optional<protocol::SecureChannel> a_urgent, b_urgent, a_bulk, b_bulk;

    Pair() {
        a = node("A");
        b = node("B");
        a.host->set_trusted({b.device.as_peer()});
        b.host->set_trusted({a.device.as_peer()});
        a.client->start(a.host);
        b.client->start(b.host);
        if (!TestRelay::wait_until(
                [&] { return !a.host->sessions_ready().empty() && !b.host->sessions_ready().empty(); }))
            throw std::runtime_error("the two members did not meet");
        std::tie(a_urgent, b_urgent) = channel(true);
        std::tie(a_bulk, b_bulk) = channel(false);
    }
    ~Pair() {
        a_urgent.reset();
        b_urgent.reset();
        a_bulk.reset();
        b_bulk.reset();
        a.host->quit();
        b.host->quit();
        TestRelay::wait_until([&] { return a.client->running_tasks() == 0 && b.client->running_tasks() == 0; });
        relay.reset();
        runtime.stop();
    }

    Node node(const std::string& name) {
        Node n{make_device(name), nullptr, nullptr};
        n.host = std::make_shared<FakeHost>(n.device, relay->url(), secret);
        n.client = RelayClient::create({runtime.executor(), Clock()});
        return n;
    }

    std::pair<std::optional<protocol::SecureChannel>, std::optional<protocol::SecureChannel>> channel(bool urgent) {
        auto pipe = wait_for(start_task(runtime.executor(), a.client->open_pipe(b.device.identity.id, urgent)));
        auto incoming = wait_for(start_task(runtime.executor(), b.host->incoming->pop()));
        if (!pipe || !incoming) throw std::runtime_error("no stream");
        auto accepted = start_task(runtime.executor(),
                                   protocol::accept_relay(std::move(incoming->pipe), b.device.keys.private_key));
        auto initiated = wait_for(start_task(
            runtime.executor(),
            protocol::initiate_relay(std::move(*pipe), a.device.keys.private_key, b.device.identity.public_key)));
        auto responder = wait_for(accepted);
        if (!initiated || !responder) throw std::runtime_error("no secure channel");
        return {std::move(*initiated), std::move(responder->channel)};
    }
};

Pair& pair() {
    static Pair p;
    return p;
}

// One computer that signs in by hand, without a relay client around it.
struct Signer {
    Device device;
    ConnectConfig config;
    asio::any_io_executor strand;

    Signer(const asio::any_io_executor& ex, const std::string& url, const std::string& name)
        : device(make_device(name)),
          config(*build_connect_config(url, {device.identity, device.keys.private_key}, Bytes(32, 3))),
          strand(asio::make_strand(ex)) {}

    std::shared_ptr<WsStream> sign_in() {
        auto signed_in = wait_for(start_task(strand, connect_and_authenticate(strand, config, Clock())));
        auto* connected = std::get_if<Connected>(&signed_in);
        if (!connected) throw std::runtime_error(std::get<ConnectError>(signed_in).message);
        return connected->websocket;
    }

    // One "ping" answered by its "pong", in microseconds; none without one.
    std::optional<double> ping(const std::shared_ptr<WsStream>& ws) {
        const double start = now_us();
        const bool answered = wait_for(start_task(strand, [](std::shared_ptr<WsStream> ws) -> Task<bool> {
            // Named: g++ 12 destroys braced temporaries inside a co_await expression twice.
            const std::string ping = wire::to_json(wire::ClientControl{wire::client::Ping{random_uuid_v4()}});
            if (!co_await ws->write_text(ping)) co_return false;
            while (true) {
                auto read = co_await ws->read();
                if (!read || !*read) co_return false;
                auto control = wire::read_server_control((*read)->data);
                if (control && std::holds_alternative<wire::server::Pong>(*control)) co_return true;
            }
        }(ws)));
        if (!answered) return std::nullopt;
        return now_us() - start;
    }
};

struct Solo {
    Runtime runtime{2};
    std::unique_ptr<TestRelay> relay = TestRelay::start();
    Signer signer{runtime.executor(), relay->url(), "Solo"};

    ~Solo() {
        relay.reset();
        runtime.stop();
    }
};

void BM_RelayPingRoundTrip(benchmark::State& state) {
    Solo solo;
    auto ws = solo.signer.sign_in();
    std::vector<double> rtt_us;
    for (auto _ : state) {
        auto rtt = solo.signer.ping(ws);
        if (!rtt) state.SkipWithError("no pong");
        else rtt_us.push_back(*rtt);
    }
    state.counters["rtt_p50_us"] = percentile(rtt_us, 0.5);
    state.counters["rtt_p99_us"] = percentile(rtt_us, 0.99);
    ws->abort();
}
BENCHMARK(BM_RelayPingRoundTrip)->UseRealTime()->Iterations(2'000);

void BM_RealtimeInputThroughRelay(benchmark::State& state) {
    Pair& p = pair();
    const auto count = static_cast<std::size_t>(state.max_iterations);
    auto sent_at = std::make_shared<std::vector<double>>(count);
    auto received = start_task(p.runtime.executor(),
                               [](protocol::SecureChannel& channel, std::size_t count,
                                  std::shared_ptr<std::vector<double>> sent_at) -> Task<std::vector<double>> {
                                   std::vector<double> latency;
                                   while (latency.size() < count) {
                                       auto message = co_await channel.receive_wire();
                                       if (!message || !*message) break;
                                       const auto& rt = std::get<protocol::Realtime>(**message);
                                       latency.push_back(now_us() - (*sent_at)[rt.value.sequence]);
                                   }
                                   co_return latency;
                               }(*p.b_urgent, count, sent_at));
    Signer pinger(p.runtime.executor(), p.relay->url(), "Pinger");
    auto ws = pinger.sign_in();
    std::vector<double> ping_us;
    std::uint64_t i = 0;
    for (auto _ : state) {
        protocol::Realtime event;
        event.value.sequence = i;
        event.value.event = protocol::InputEvent{protocol::RemoteInput{protocol::PointerInput{0.5, 0.5}}};
        (*sent_at)[i] = now_us();
        auto sent = wait_for(start_task(p.runtime.executor(), p.a_urgent->send_wire(protocol::WireMessage{event})));
        if (!sent) state.SkipWithError(sent.error().message().c_str());
        ++i;
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + 2ms);
        if (auto rtt = pinger.ping(ws)) ping_us.push_back(*rtt);
        else state.SkipWithError("no pong");
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + 2ms);
    }
    ws->abort();
    auto latency = wait_for(received);
    state.counters["received"] = static_cast<double>(latency.size());
    const double p99 = percentile(latency, 0.99), ping_p99 = percentile(ping_us, 0.99);
    state.counters["p50_us"] = percentile(latency, 0.5);
    state.counters["p99_us"] = p99;
    state.counters["ping_p50_us"] = percentile(ping_us, 0.5);
    state.counters["ping_p99_us"] = ping_p99;
    state.counters["p99_over_ping_p99"] = p99 / ping_p99;
}
BENCHMARK(BM_RealtimeInputThroughRelay)->UseRealTime()->Iterations(2'000);

void BM_BulkThroughRelay(benchmark::State& state) {
    Pair& p = pair();
    constexpr std::size_t kBlob = 1'000'000;
    const auto count = static_cast<std::size_t>(state.max_iterations);
    auto received =
        start_task(p.runtime.executor(), [](protocol::SecureChannel& channel, std::size_t count) -> Task<double> {
            std::size_t got = 0;
            double first = 0;
            for (std::size_t i = 0; i < count; ++i) {
                auto blob = co_await channel.receive_blob();
                if (!blob || !*blob) break;
                if (i == 0) first = now_us();  // the first blob ran on the full bucket
                else got += (*blob)->size();
            }
            co_return got / ((now_us() - first) / 1e6);
        }(*p.b_bulk, count));
    const Bytes blob(kBlob, 5);
    for (auto _ : state) {
        auto sent = wait_for(start_task(p.runtime.executor(), p.a_bulk->send_blob(blob)));
        if (!sent) state.SkipWithError(sent.error().message().c_str());
    }
    const double bytes_per_second = wait_for(received);
    state.counters["bytes_per_s"] = bytes_per_second;
    state.counters["share_of_pacing"] = bytes_per_second / 6'291'456.0;
}
BENCHMARK(BM_BulkThroughRelay)->UseRealTime()->Iterations(40);

long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

long open_descriptors() {
    long n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

void BM_ThousandSignIns(benchmark::State& state) {
    Solo solo;
    auto sign_in = [&] {
        auto ws = solo.signer.sign_in();
        wait_for(start_task(solo.signer.strand, [](std::shared_ptr<WsStream> ws) -> Task<bool> {
            co_return static_cast<bool>(co_await ws->close(1000));
        }(ws)));
        ws->abort();
        // The relay lets the identity sign in again once it saw the close.
        TestRelay::wait_until([&] { return !solo.relay->is_signed_in(solo.signer.device.identity.id); });
    };
    for (int i = 0; i < 20; ++i) sign_in();  // warm-up
    const long rss_before = resident_kb(), fds_before = open_descriptors();
    for (auto _ : state) sign_in();
    state.counters["rss_growth_kb"] = static_cast<double>(resident_kb() - rss_before);
    state.counters["fd_growth"] = static_cast<double>(open_descriptors() - fds_before);
}
BENCHMARK(BM_ThousandSignIns)->UseRealTime()->Iterations(1'000);

double cpu_seconds(clockid_t clock) {
    timespec used{};
    clock_gettime(clock, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// A relay that floods one member with full frames for no session, as fast
// as the member takes them, for 40 s (one iteration): the member's processor
// time (the process's less the relay thread's and this one's, which keeps
// the relay's queue filled), the frames sent, the sign-ins, and the status
// at the end.
void BM_FloodingRelay(benchmark::State& state) {
    Runtime runtime{2};
    auto relay = TestRelay::start();
    const Device device = make_device("Flooded");
    const std::string& id = device.identity.id;
    auto host = std::make_shared<FakeHost>(device, relay->url(), Bytes(32, 5));
    auto client = RelayClient::create({runtime.executor(), Clock()});
    client->start(host);
    if (!TestRelay::wait_until([&] { return relay->is_signed_in(id); })) {
        state.SkipWithError("no sign-in");
        return;
    }
    const Bytes frame = wire::encode_relay_frame(wire::random_uuid(), 1, Bytes(wire::kMaxRelayPayload, 7)).value();
    const int sign_ins = relay->sign_ins();
    std::uint64_t sent = 0;
    for (auto _ : state) {
        const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), mine = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        const double relay_cpu = relay->cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < 40s) {
            if (relay->is_signed_in(id) && !relay->sending_to(id)) {
                for (int i = 0; i < 8; ++i) relay->send_binary(id, frame);
                sent += 8;
            } else {
                std::this_thread::sleep_for(200us);
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double others = (relay->cpu_seconds() - relay_cpu) + (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - mine);
        state.counters["member_cpu_share"] = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu - others) / seconds;
        state.counters["frames_sent"] = static_cast<double>(sent);
        state.counters["sign_ins"] = relay->sign_ins() - sign_ins;
    }
    state.SetLabel(client->last_error().value_or("(no error)"));
    host->quit();
    TestRelay::wait_until([&] { return client->running_tasks() == 0; });
    relay.reset();
    runtime.stop();
}
BENCHMARK(BM_FloodingRelay)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
