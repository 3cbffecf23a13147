#include "discovery/endpoints.hpp"

#include "base/text.hpp"

#include <charconv>

namespace corvane::discovery {

namespace {

std::size_t width(const IpAddress& ip) { return ip.v6 ? 16 : 4; }

bool all_zero(const IpAddress& ip) {
    for (std::size_t i = 0; i < width(ip); ++i)
        if (ip.bytes[i] != 0) return false;
    return true;
}

bool is_unspecified(const IpAddress& ip) { return all_zero(ip); }
bool is_v6_loopback(const IpAddress& ip) { return ip.v6 && ip == *IpAddress::parse("::1"); }
bool is_v4_loopback(const IpAddress& ip) { return !ip.v6 && ip.bytes[0] == 127; }

bool private_v4(const IpAddress& ip) {
    const auto& b = ip.bytes;
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

std::string_view txt(const ResolvedService& s, const std::string& key, bool* present = nullptr) {
    auto it = s.txt.find(key);
    if (present) *present = it != s.txt.end();
    return it == s.txt.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<std::string> trimmed_or_none(const ResolvedService& s, const std::string& key) {
    auto text = trim_whitespace(txt(s, key));
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

Platform platform_of(std::string_view text) {
    if (text == "windows") return Platform::Windows;
    if (text == "macos") return Platform::Macos;
    if (text == "linux") return Platform::Linux;
    return Platform::Unknown;
}

}  // namespace

LocalNetworks local_networks(const std::vector<InterfaceAddress>& interfaces) {
    LocalNetworks out;
    for (const auto& i : interfaces) {
        if (i.address.v6 != i.netmask.v6 || all_zero(i.netmask)) continue;
        if (is_v4_loopback(i.address) || is_v6_loopback(i.address)) continue;
        out.push_back(i);
    }
    return out;
}

bool in_network(const IpAddress& address, const InterfaceAddress& network) {
    if (address.v6 != network.address.v6 || address.v6 != network.netmask.v6) return false;
    for (std::size_t i = 0; i < width(address); ++i)
        if (((address.bytes[i] ^ network.address.bytes[i]) & network.netmask.bytes[i]) != 0) return false;
    return true;
}

bool in_local_networks(const IpAddress& address, const LocalNetworks& networks) {
    for (const auto& n : networks)
        if (in_network(address, n)) return true;
    return false;
}

AddressRank address_rank(const IpAddress& address, const LocalNetworks& networks) {
    AddressRank rank;
    rank.network = in_local_networks(address, networks) ? 0 : 1;
    if (!address.v6) rank.klass = private_v4(address) ? 0 : 2;
    else rank.klass = (address.bytes[0] & 0xfe) == 0xfc ? 1 : 3;
    return rank;
}

std::vector<InterfaceAddress> published_addresses(const std::vector<InterfaceAddress>& interfaces) {
    std::vector<InterfaceAddress> out;
    for (const auto& i : interfaces) {
        const auto& a = i.address;
        if (a.v6 || is_unspecified(a) || is_v4_loopback(a)) continue;
        bool seen = false;
        for (const auto& o : out) seen = seen || (o.address == a && o.interface == i.interface);
        if (!seen) out.push_back(i);
    }
    return out;
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

Result<PeerEndpoint> endpoint_from_service(const ResolvedService& service, const LocalNetworks& networks,
                                           MonoTime now) {
    bool has_id = false, has_name = false, has_pk = false, has_udp = false;
    auto id = txt(service, "id", &has_id);
    auto name = txt(service, "name", &has_name);
    auto pk = txt(service, "pk", &has_pk);
    auto udp_text = txt(service, "udp", &has_udp);
    if (!has_id || !has_name || !has_pk) return fail("the TXT record lacks id, name or pk");
    // Every value is UTF-8 text; anything else is unreadable.
    for (const auto& [key, value] : service.txt)
        if (!is_valid_utf8(value)) return failf("the TXT entry `{}` is not UTF-8 text", key);
    if (!has_udp || udp_text.empty()) return fail("the TXT record lacks the UDP port");
    auto udp = parse_port_text(udp_text);
    if (!udp) return failf("the TXT UDP port `{}` is not a 16-bit number", udp_text);

    std::optional<IpAddress> best;
    AddressRank best_rank{};
    for (const auto& a : service.addresses) {
        if (a.v6) continue;  // the listener is IPv4 only
        if (is_v4_loopback(a) || is_unspecified(a)) continue;
        auto rank = address_rank(a, networks);
        if (!best || rank < best_rank) {
            best = a;
            best_rank = rank;
        }
    }
    if (!best) return fail("no usable address");

    PeerEndpoint e;
    e.identity.id = std::string(id);
    e.identity.name = std::string(name);
    e.identity.public_key = std::string(pk);
    e.identity.platform = platform_of(txt(service, "platform"));
    e.group_id = trimmed_or_none(service, "group_id");
    e.group_name = trimmed_or_none(service, "group_name");
    std::uint64_t count = 0;
    auto count_text = txt(service, "group_count");
    auto [ptr, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
    e.group_member_count =
        (ec == std::errc() && ptr == count_text.data() + count_text.size() && !count_text.empty()) ? count : 0;
    auto paused = txt(service, "paused");
    e.paused = paused == "true" || paused == "1";
    e.address = *best;
    e.tcp_port = service.port;
    e.udp_port = *udp;
    e.last_seen = now;
    return e;
}

std::set<BroadcastTarget> broadcast_addresses(const Result<std::vector<InterfaceAddress>>& interfaces) {
    std::set<BroadcastTarget> out;
    if (interfaces) {
        for (const auto& i : *interfaces) {
            if (i.address.v6 || i.netmask.v6 || is_unspecified(i.address) || is_v4_loopback(i.address) ||
                all_zero(i.netmask))
                continue;
            std::array<std::uint8_t, 4> b{};
            for (std::size_t k = 0; k < 4; ++k)
                b[k] = static_cast<std::uint8_t>(i.address.bytes[k] | static_cast<std::uint8_t>(~i.netmask.bytes[k]));
            out.insert({b, i.interface});
        }
    }
    if (out.empty()) out.insert({{255, 255, 255, 255}, 0});
    return out;
}

}  // namespace corvane::discovery
