// The receiving computer of the real-time benchmark, in its own process: a
// real core with the real peer connections whose injection hand-off is
// timed. Each pointer event carries its send time (steady clock, ns) as x and
// its number as y. Commands on stdin, one answer line each on stdout:
//   info   -> "<device id> <public key> <tcp port> <udp port> <echo port>"
//   count  -> "<events>" so far
//   stats  -> "<events> <lost> <reordered> <p50 us> <p99 us> <last arrival ns>",
//             then a new count
//   quit
// The echo port answers every byte it reads, for the plain TCP round trip.

#include "base/async/async.hpp"
#include "core/app_core.hpp"
#include "lib/app.hpp"
#include "lib/bench/timing.hpp"
#include "lib/unavailable.hpp"
#include "permissions/permissions.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <vector>

namespace corvane::network {

namespace {

struct Arrivals {
    std::mutex mutex;
    std::vector<double> latencies_us;
    double last = -1;
    double last_arrival_ns = 0;
    std::uint64_t lost = 0;
    std::uint64_t reordered = 0;
};

Arrivals& arrivals() {
    static Arrivals a;
    return a;
}

}  // namespace

// Where the received events go: timed instead of injected.
class TimedInjection final : public core::Input {
public:
    std::vector<DisplayInfo> display_topology() const override { return {default_display()}; }
    void queue_injected_input(const protocol::RemoteInput& input) override {
        const double now = bench::steady_ns();
        const auto* pointer = std::get_if<protocol::PointerInput>(&input);
        if (!pointer) return;
        auto& a = arrivals();
        std::lock_guard lock(a.mutex);
        a.latencies_us.push_back((now - pointer->x) / 1000.0);
        a.last_arrival_ns = now;
        if (pointer->y <= a.last) ++a.reordered;
        else if (a.last >= 0 && pointer->y > a.last + 1) a.lost += static_cast<std::uint64_t>(pointer->y - a.last - 1);
        a.last = std::max(a.last, pointer->y);
    }
};

namespace {

std::size_t arrived() {
    auto& a = arrivals();
    std::lock_guard lock(a.mutex);
    return a.latencies_us.size();
}

std::string take_stats() {
    auto& a = arrivals();
    std::lock_guard lock(a.mutex);
    auto& v = a.latencies_us;
    std::string out = fmt::format("{} {} {} {:.1f} {:.1f} {:.0f}", v.size(), a.lost, a.reordered,
                                  bench::percentile(v, 0.5), bench::percentile(v, 0.99), a.last_arrival_ns);
    v.clear();
    a.last = -1;
    a.lost = a.reordered = 0;
    return out;
}

Task<void> echo(asio::ip::tcp::socket socket) {
    socket.set_option(asio::ip::tcp::no_delay(true));
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        boost::system::error_code ec;
        std::size_t n =
            co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

Task<void> echo_server(asio::ip::tcp::acceptor& acceptor) {
    for (;;) {
        boost::system::error_code ec;
        auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        spawn_detached(acceptor.get_executor(), echo(std::move(socket)));
    }
}

}  // namespace
}  // namespace corvane::network

int main() {
    using namespace corvane;
    permissions::READY.store(true);
    Runtime runtime(2);
    lib::Setup setup{Clock(std::make_shared<ManualTime>()), std::nullopt, IpAddress::v4(127, 0, 0, 1)};
    setup.neighbours.input = std::make_shared<network::TimedInjection>();
    setup.neighbours.discovery = lib::no_discovery();  // on this machine's own network
    auto app = block_on(runtime.executor(), lib::create(runtime.executor(), std::move(setup)));
    if (!app || !app->start()) return 1;
    auto core = app->core;
    asio::ip::tcp::acceptor acceptor(runtime.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    spawn_detached(runtime.executor(), network::echo_server(acceptor));

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "info") {
            auto me = core->identity();
            std::cout << me.id << ' ' << me.public_key << ' ' << core->listening_port << ' ' << core->udp_port << ' '
                      << acceptor.local_endpoint().port() << std::endl;
        } else if (line == "count") {
            std::cout << network::arrived() << std::endl;
        } else if (line == "stats") {
            std::cout << network::take_stats() << std::endl;
        } else {
            break;
        }
    }
    core->quit();
    runtime.stop();
    return 0;
}
