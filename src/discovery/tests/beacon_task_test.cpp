// The beacon task on a simulated computer of its own, where its broadcasts
// go nowhere else, over an in-memory host whose manual clock drives the
// pause before binding again (the ticker keeps real time, 2 s): binding
// again after a taken port and after a receive that fails, ending on quit,
// and its receiver held back while its ticker runs.

#include "discovery/beacon.hpp"
#include "discovery/lan.hpp"
#include "discovery/tests/identities.hpp"
#include "discovery/tests/memory_host.hpp"
#include "discovery/tests/scripted_responder.hpp"
#include "testhost.hpp"

#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>

namespace corvane::discovery {
namespace {

using testing::eventually;
using testing::MemoryHost;

constexpr std::uint16_t kPort = kBeaconPort;

// A UDP socket of the test on `port` of any address (0: one the system picks).
int udp_socket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {INADDR_ANY}, .sin_zero = {}};
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

sockaddr_in to(const std::string& address, std::uint16_t port) {
    sockaddr_in at{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    return at;
}

// The descriptor of this process bound to UDP `port`: the task's socket; -1
// while it has none.
int bound_to(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int type = 0;
        socklen_t size = sizeof type;
        sockaddr_in local{};
        socklen_t local_size = sizeof local;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) == port)
            return fd;
    }
    return -1;
}

// One host of its own, the test's thread inside its network; the task runs
// on a runtime made there, over a host on the manual clock.
class BeaconTask : public ::testing::Test {
protected:
    void run(const std::function<void()>& work) {
        if (auto why = testhost::unavailable()) GTEST_SKIP() << *why;
        auto hosts = testhost::Hosts::start({.hosts = {"a"}, .without_avahi = {"a"}});
        ASSERT_TRUE(hosts) << hosts.error().full();
        address = (*hosts)->address("a");
        ASSERT_TRUE((*hosts)->in_network("a", [&] {
            Runtime runtime{2};
            host = std::make_shared<MemoryHost>(testing::identity(1, "Me"), protocol::PrivateKey{}, runtime.executor(),
                                                Clock(time));
            work();
            host->quit = true;
            runtime.stop();
            host.reset();
        }));
    }
    // Starts the task, its interfaces read through `tick` at every tick.
    std::future<void> start(std::function<void()> tick) {
        InterfaceReader interfaces = [this, tick = std::move(tick)]() -> Result<std::vector<InterfaceAddress>> {
            ++ticks;
            if (tick) tick();
            return std::vector<InterfaceAddress>{
                {IpAddress::parse(address).value(), IpAddress::parse("255.255.255.0").value(), 0}};
        };
        return asio::co_spawn(host->executor(), run_lan_beacons(host, kPort, std::move(interfaces)),
                              asio::use_future);
    }
    // Sends the beacon of the computer of `seed` from `fd` to the task.
    void beacon_from(int fd, std::uint8_t seed) {
        const std::string text = write_beacon(lan_beacon(testing::identity(seed, "Other"), 4100, 4200, {}, false));
        const sockaddr_in at = to(address, kPort);
        ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at),
                  static_cast<ssize_t>(text.size()));
    }
    bool found(std::uint8_t seed) { return host->peer(testing::identity(seed).id).has_value(); }
    // Until the task has begun a wait on the clock since `begun` waits, and
    // waits on one only.
    ::testing::AssertionResult waiting_again(std::uint64_t begun) {
        return eventually([&] { return time->waits_begun() > begun && time->sleepers() == 1; },
                          "a new wait of the task, and one wait only");
    }

    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    std::shared_ptr<MemoryHost> host;
    std::string address;
    std::atomic<int> ticks{0};
};

TEST_F(BeaconTask, BindsAgain3SAfterATakenPortAndAFailedReceiveAndEndsOnQuit) {
    run([&] {
        const int sender = udp_socket(0);
        ASSERT_GE(sender, 0);
        // Another program holds the port: the task tries again 3 s later.
        const int holder = udp_socket(kPort);
        ASSERT_GE(holder, 0);
        auto task = start(nullptr);
        ASSERT_TRUE(waiting_again(0));
        ::close(holder);
        std::uint64_t begun = time->waits_begun();
        time->advance(std::chrono::milliseconds(2999));
        EXPECT_TRUE(time->sleepers() == 1 && time->waits_begun() == begun) << "bound again before 3 s";
        time->advance(std::chrono::milliseconds(1));
        // Bound: the first tick sends at once, and beacons are taken.
        ASSERT_TRUE(eventually([&] { return ticks.load() == 1 && bound_to(kPort) >= 0; }, "bound, and a tick"));
        beacon_from(sender, 2);
        ASSERT_TRUE(eventually([&] { return found(2); }, "the other computer found"));

        // A receive fails (the system reports an error on the socket): the
        // socket is closed and the ticker ends with it, and 3 s later the
        // port is bound again.
        const int task_socket = bound_to(kPort);
        ASSERT_GE(task_socket, 0);
        const int on = 1;
        ASSERT_EQ(::setsockopt(task_socket, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
        begun = time->waits_begun();
        const sockaddr_in nobody = to(address, 9);
        ASSERT_EQ(::sendto(task_socket, "x", 1, 0, reinterpret_cast<const sockaddr*>(&nobody), sizeof nobody), 1);
        ASSERT_TRUE(waiting_again(begun)) << "no pause after the failed receive";
        EXPECT_EQ(host.use_count(), 2) << "the ticker outlived its socket";
        EXPECT_LT(bound_to(kPort), 0) << "the socket is still open";
        begun = time->waits_begun();
        time->advance(std::chrono::milliseconds(2999));
        EXPECT_TRUE(time->sleepers() == 1 && time->waits_begun() == begun) << "bound again before 3 s";
        time->advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(eventually([&] { return ticks.load() == 2 && bound_to(kPort) >= 0; }, "bound again, and a tick"));
        beacon_from(sender, 3);
        EXPECT_TRUE(eventually([&] { return found(3); }, "another computer found after the rebinding"));

        // Quit: noticed at the next tick, which sends nothing; the socket is
        // closed, and the task ends after the pause, holding nothing.
        begun = time->waits_begun();
        host->quit = true;
        ASSERT_TRUE(waiting_again(begun)) << "no pause after quitting";
        EXPECT_LT(bound_to(kPort), 0) << "the socket is still open";
        EXPECT_EQ(ticks.load(), 2);
        EXPECT_NE(task.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "ended before the pause";
        time->advance(std::chrono::seconds(3));
        EXPECT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(eventually([&] { return host.use_count() == 1; }, "the task let go of the host"));
        ::close(sender);
    });
}

// The ticker is held at its second tick, after a beacon was sent to the
// task: the receiver, which would start an operation on the socket the
// ticker may close, takes the beacon only once the ticker has let go.
TEST_F(BeaconTask, TheReceiverNeverRunsWhileTheTickerDoes) {
    run([&] {
        const int sender = udp_socket(0);
        ASSERT_GE(sender, 0);
        bool taken_while_ticking = true;
        auto task = start([&] {
            if (ticks.load() != 2) return;
            beacon_from(sender, 2);
            // Unserialised, the receiver takes it at once on the runtime's
            // other thread.
            std::mutex mutex;
            std::condition_variable never;
            std::unique_lock lock(mutex);
            taken_while_ticking = never.wait_for(lock, std::chrono::milliseconds(300), [&] { return found(2); });
        });
        ASSERT_TRUE(eventually([&] { return found(2); }, "the beacon taken once the ticker let go"));
        EXPECT_EQ(ticks.load(), 2);
        EXPECT_FALSE(taken_while_ticking) << "the receiver ran while the ticker did";
        host->quit = true;
        ASSERT_TRUE(waiting_again(0)) << "no pause after quitting";
        time->advance(std::chrono::seconds(3));
        EXPECT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        ::close(sender);
    });
}

}  // namespace
}  // namespace corvane::discovery
