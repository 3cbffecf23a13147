#include "discovery/lan.hpp"

#include "base/interfaces/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace corvane::discovery {

namespace {
std::optional<IpAddress> from_sockaddr(const sockaddr* sa) {
    if (!sa) return std::nullopt;
    IpAddress ip;
    if (sa->sa_family == AF_INET) {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        return ip;
    }
    if (sa->sa_family == AF_INET6) {
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        return ip;
    }
    return std::nullopt;
}

Result<std::vector<InterfaceAddress>> read_fresh() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return fail(std::strerror(errno));
    std::vector<InterfaceAddress> out;
    for (auto* i = list; i; i = i->ifa_next) {
        // A link that is down or without carrier reaches nobody.
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_RUNNING) == 0) continue;
        auto address = from_sockaddr(i->ifa_addr);
        auto mask = from_sockaddr(i->ifa_netmask);
        if (!address || !mask || address->v6 != mask->v6) continue;
        out.push_back({*address, *mask, if_nametoindex(i->ifa_name)});
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

Result<std::vector<InterfaceAddress>> read_interfaces() {
    static InterfaceCache<Result<std::vector<InterfaceAddress>>> cache(read_fresh);
    return cache.get();
}

}  // namespace corvane::discovery
