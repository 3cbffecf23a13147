#include "base/interfaces/interfaces.hpp"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace corvane {
namespace {

std::optional<int> addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    int count = 0;
    for (auto* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6)) ++count;
    freeifaddrs(list);
    return count;
}

bool loopback_up() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    ::close(s);
    return up;
}

// On a thread of its own in a network namespace of its own: its loopback
// starts down, without an address.
TEST(InterfaceCache, ReadsAgainOnlyAfterTheKernelToldOfAChange) {
    std::thread([] {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        int reads = 0;
        InterfaceCache<std::optional<int>> cache([&] {
            ++reads;
            return addresses();
        });
        ASSERT_EQ(cache.get(), 0);
        EXPECT_EQ(cache.get(), 0);
        EXPECT_EQ(reads, 1) << "read again though nothing changed";
        ASSERT_TRUE(loopback_up());
        EXPECT_GE(cache.get().value_or(0), 1) << "127.0.0.1 came with the link";
        EXPECT_EQ(reads, 2);
    }).join();
}

TEST(InterfaceCache, AFailedReadingIsNotKept) {
    int reads = 0;
    InterfaceCache<std::optional<int>> cache([&]() -> std::optional<int> {
        if (++reads == 1) return std::nullopt;
        return 7;
    });
    EXPECT_EQ(cache.get(), std::nullopt);
    EXPECT_EQ(cache.get(), 7);
}

}  // namespace
}  // namespace corvane
