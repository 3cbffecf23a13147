#include "discovery/endpoints.hpp"

#include "discovery/tests/identities.hpp"

#include <gtest/gtest.h>

namespace corvane::discovery {
namespace {

IpAddress ip(std::string_view text) { return IpAddress::parse(text).value(); }
InterfaceAddress net(std::string_view address, std::string_view mask) { return {ip(address), ip(mask)}; }

const MonoTime kNow = MonoTime(std::chrono::hours(5));

ResolvedService service(std::vector<std::string> addresses = {"192.168.1.20"}) {
    auto me = testing::identity(1, "Lab");
    ResolvedService s;
    s.full_name = "Lab (abc)._corvane._tcp.local.";
    s.port = 4100;
    for (const auto& a : addresses) s.addresses.push_back(ip(a));
    s.txt = {
        {"v", "1"},      {"id", me.id},         {"name", "Lab"},        {"platform", "linux"}, {"pk", me.public_key},
        {"udp", "4200"}, {"group_id", " g-1 "}, {"group_name", "Desk"}, {"group_count", "3"},  {"paused", "0"}};
    return s;
}

TEST(EndpointFromService, ReadsEveryEntry) {
    auto e = endpoint_from_service(service(), {}, kNow);
    ASSERT_TRUE(e) << e.error().full();
    EXPECT_EQ(e->identity, testing::identity(1, "Lab"));
    EXPECT_EQ(e->group_id, "g-1");
    EXPECT_EQ(e->group_name, "Desk");
    EXPECT_EQ(e->group_member_count, 3u);
    EXPECT_EQ(e->address, ip("192.168.1.20"));
    EXPECT_EQ(e->tcp_port, 4100);
    EXPECT_EQ(e->udp_port, 4200);
    EXPECT_FALSE(e->paused);
    EXPECT_EQ(e->last_seen, kNow);
    EXPECT_FALSE(e->last_lan_contact);
}

// Incomplete or malformed TXT records: each entry changed or removed alone.
TEST(EndpointFromService, TxtTable) {
    struct Case {
        std::string key;
        std::optional<std::string> value;  // none: the entry is removed
        std::string refusal = {};          // empty: accepted
        std::function<void(const PeerEndpoint&)> check = [](const PeerEndpoint&) {};
    };
    const Case cases[] = {
        {.key = "pk", .value = std::nullopt, .refusal = "lacks id, name or pk"},
        {.key = "id", .value = std::nullopt, .refusal = "lacks id, name or pk"},
        {.key = "name", .value = std::nullopt, .refusal = "lacks id, name or pk"},
        {.key = "udp", .value = std::nullopt, .refusal = "lacks the UDP port"},
        {.key = "udp", .value = "", .refusal = "lacks the UDP port"},
        {.key = "udp", .value = "70000", .refusal = "not a 16-bit number"},
        {.key = "udp", .value = "65536", .refusal = "not a 16-bit number"},
        {.key = "udp", .value = "+", .refusal = "not a 16-bit number"},
        {.key = "udp", .value = "-5", .refusal = "not a 16-bit number"},
        {.key = "udp", .value = "12a", .refusal = "not a 16-bit number"},
        {.key = "udp", .value = "++5", .refusal = "not a 16-bit number"},
        {.key = "name", .value = "Lab\xff", .refusal = "`name` is not UTF-8 text"},
        {.key = "group_name", .value = "\xc3", .refusal = "`group_name` is not UTF-8 text"},
        {.key = "udp", .value = "+5353", .check = [](const PeerEndpoint& e) { EXPECT_EQ(e.udp_port, 5353); }},
        {.key = "udp", .value = "0", .check = [](const PeerEndpoint& e) { EXPECT_EQ(e.udp_port, 0); }},
        {.key = "group_id", .value = "  ", .check = [](const PeerEndpoint& e) { EXPECT_FALSE(e.group_id); }},
        {.key = "group_id", .value = std::nullopt, .check = [](const PeerEndpoint& e) { EXPECT_FALSE(e.group_id); }},
        {.key = "group_name", .value = "", .check = [](const PeerEndpoint& e) { EXPECT_FALSE(e.group_name); }},
        {.key = "group_count",
         .value = "abc",
         .check = [](const PeerEndpoint& e) { EXPECT_EQ(e.group_member_count, 0u); }},
        {.key = "group_count",
         .value = std::nullopt,
         .check = [](const PeerEndpoint& e) { EXPECT_EQ(e.group_member_count, 0u); }},
        {.key = "paused", .value = "yes", .check = [](const PeerEndpoint& e) { EXPECT_FALSE(e.paused); }},
        {.key = "paused", .value = "true", .check = [](const PeerEndpoint& e) { EXPECT_TRUE(e.paused); }},
        {.key = "paused", .value = "1", .check = [](const PeerEndpoint& e) { EXPECT_TRUE(e.paused); }},
        {.key = "platform",
         .value = "beos",
         .check = [](const PeerEndpoint& e) { EXPECT_EQ(e.identity.platform, Platform::Unknown); }},
        {.key = "platform",
         .value = std::nullopt,
         .check = [](const PeerEndpoint& e) { EXPECT_EQ(e.identity.platform, Platform::Unknown); }},
        {.key = "name", .value = " Lab ", .check = [](const PeerEndpoint& e) { EXPECT_EQ(e.identity.name, " Lab "); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + "=" + c.value.value_or("(missing)"));
        auto s = service();
        if (c.value) s.txt[c.key] = *c.value;
        else s.txt.erase(c.key);
        auto e = endpoint_from_service(s, {}, kNow);
        if (c.refusal.empty()) {
            ASSERT_TRUE(e) << e.error().full();
            c.check(*e);
        } else {
            ASSERT_FALSE(e);
            EXPECT_NE(e.error().message().find(c.refusal), std::string::npos) << e.error().message();
        }
    }
}

TEST(EndpointFromService, ChoosesTheBestIpv4Address) {
    const LocalNetworks home = {net("192.168.1.5", "255.255.255.0")};
    struct Case {
        std::vector<std::string> candidates;
        LocalNetworks networks;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {.candidates = {"10.0.0.5", "192.168.1.20", "fd00::7"}, .networks = home, .chosen = "192.168.1.20"},
        {.candidates = {"fd00::7", "10.0.0.5"}, .networks = {}, .chosen = "10.0.0.5"},
        {.candidates = {"2001:db8::1", "8.8.4.4"}, .networks = {}, .chosen = "8.8.4.4"},
        {.candidates = {"8.8.4.4", "10.0.0.5"}, .networks = {}, .chosen = "10.0.0.5"},
        // Equal ranks: the first met wins.
        {.candidates = {"10.0.0.6", "10.0.0.5"}, .networks = {}, .chosen = "10.0.0.6"},
        {.candidates = {"127.0.0.1", "fe80::1"}, .networks = {}, .chosen = std::nullopt},
        // The listener is IPv4 only: an IPv6 address is never chosen, even a local one.
        {.candidates = {"fd00::7"}, .networks = {net("fd00::1", "ffff:ffff:ffff:ffff::")}, .chosen = std::nullopt},
        {.candidates = {"0.0.0.0"}, .networks = {}, .chosen = std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.candidates));
        auto e = endpoint_from_service(service(c.candidates), c.networks, kNow);
        if (c.chosen) {
            ASSERT_TRUE(e) << e.error().full();
            EXPECT_EQ(e->address.to_string(), *c.chosen);
        } else {
            ASSERT_FALSE(e);
            EXPECT_EQ(e.error().message(), "no usable address");
        }
    }
}

TEST(AddressRank, NetworkThenClass) {
    const LocalNetworks nets =
        local_networks({net("192.168.1.5", "255.255.255.0"), net("127.0.0.1", "255.0.0.0"), net("10.9.0.1", "0.0.0.0"),
                        net("fd00::1", "ffff:ffff:ffff:ffff::"), net("::1", "ffff::")});
    ASSERT_EQ(nets.size(), 2u);
    struct Case {
        std::string address;
        AddressRank rank;
    };
    const Case cases[] = {
        {.address = "192.168.1.20", .rank = {.network = 0, .klass = 0}},
        {.address = "192.168.2.20", .rank = {.network = 1, .klass = 0}},
        {.address = "172.16.0.1", .rank = {.network = 1, .klass = 0}},
        {.address = "172.32.0.1", .rank = {.network = 1, .klass = 2}},
        {.address = "fd00::7", .rank = {.network = 0, .klass = 1}},
        {.address = "fc01::7", .rank = {.network = 1, .klass = 1}},
        {.address = "2001:db8::1", .rank = {.network = 1, .klass = 3}},
        {.address = "8.8.8.8", .rank = {.network = 1, .klass = 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(address_rank(ip(c.address), nets), c.rank);
    }
    // The families never meet: an IPv4-mapped text is still IPv6.
    EXPECT_FALSE(in_network(ip("::ffff:192.168.1.20"), nets[0]));
}

TEST(Addresses, PublishedAndBroadcast) {
    const std::vector<InterfaceAddress> ifs = {net("127.0.0.1", "255.0.0.0"), net("192.168.1.20", "255.255.255.0"),
                                               net("10.0.0.7", "255.0.0.0"),  net("fe80::1", "ffff:ffff:ffff:ffff::"),
                                               net("0.0.0.0", "0.0.0.0"),     net("10.1.1.1", "255.255.255.255")};
    std::vector<std::string> published;
    for (const auto& a : published_addresses(ifs)) published.push_back(a.address.to_string());
    EXPECT_EQ(published, (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "10.1.1.1"}));

    using Set = std::set<BroadcastTarget>;
    EXPECT_EQ(broadcast_addresses(ifs), (Set{{{192, 168, 1, 255}}, {{10, 255, 255, 255}}, {{10, 1, 1, 1}}}));
    EXPECT_EQ(broadcast_addresses(std::vector{net("127.0.0.1", "255.0.0.0")}), (Set{{{255, 255, 255, 255}}}));
    EXPECT_EQ(broadcast_addresses(fail("no interfaces")), (Set{{{255, 255, 255, 255}}}));
    // One address on two interfaces, and another interface in its network:
    // a target on each, where the network alone makes one.
    auto on = [](InterfaceAddress a, std::uint32_t interface) {
        a.interface = interface;
        return a;
    };
    const std::vector<InterfaceAddress> shared = {on(net("10.77.0.1", "255.255.255.0"), 2),
                                                  on(net("10.77.0.1", "255.255.255.0"), 4),
                                                  on(net("10.77.0.9", "255.255.255.0"), 5)};
    EXPECT_EQ(broadcast_addresses(shared), (Set{{{10, 77, 0, 255}, 2}, {{10, 77, 0, 255}, 4}, {{10, 77, 0, 255}, 5}}));
}

}  // namespace
}  // namespace corvane::discovery
