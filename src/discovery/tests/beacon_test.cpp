#include "discovery/beacon.hpp"

#include "discovery/tests/identities.hpp"

#include "base/text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace corvane::discovery {
namespace {

const MonoTime kBeaconNow = MonoTime(std::chrono::hours(5));
const IpAddress kSender = IpAddress::v4(192, 168, 1, 20);

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(LanBeacon, WritesNullGroupAndReadsItBack) {
    auto me = testing::identity(3, "Lab");
    auto alone = lan_beacon(me, 4100, 4200, std::nullopt, false);
    auto text = write_beacon(alone);
    EXPECT_EQ(text,
              fmt::format(R"({{"version":1,"device":{{"id":"{}","name":"Lab","platform":"linux","publicKey":"{}"}},)"
                          R"("tcpPort":4100,"udpPort":4200,"groupId":null,"groupName":null,)"
                          R"("groupMemberCount":0,"sharingPaused":false}})",
                          me.id, me.public_key));
    EXPECT_EQ(read_beacon(text).value(), alone);

    auto grouped = lan_beacon(me, 4100, 4200, AdvertisedGroup{"g", "Desk", 2}, true);
    auto e = endpoint_from_beacon(bytes(write_beacon(grouped)), kSender, "", kBeaconNow);
    ASSERT_TRUE(e) << e.error().full();
    EXPECT_EQ(e->identity, me);
    EXPECT_EQ(e->group_id, "g");
    EXPECT_EQ(e->group_name, "Desk");
    EXPECT_EQ(e->group_member_count, 2u);
    EXPECT_TRUE(e->paused);
    EXPECT_EQ(e->address, kSender);
    EXPECT_EQ(e->tcp_port, 4100);
    EXPECT_EQ(e->udp_port, 4200);
    EXPECT_EQ(e->last_seen, kBeaconNow);
}

// A state file may hold names that no longer keep the rule (one member's
// package once set a group name of a mebibyte): what this computer says on
// the LAN still fits one datagram and one TXT entry each, and is read.
TEST(LanBeacon, WhateverTheStateHoldsTheAdvertisementFitsAndIsRead) {
    auto me = testing::identity(3, "Lab");
    me.name = std::string(1u << 20, '\x01');  // six bytes each once escaped in JSON
    GroupState group;
    group.id = std::string(1u << 20, 'i');
    group.name = "Desk";
    for (int i = 0; i < (1 << 18); ++i) group.name += "\xF0\x9F\x96\xA5";
    group.members.resize(3);
    const auto advertised = advertised_group(group);
    const std::string text = write_beacon(lan_beacon(me, 4100, 4200, advertised, false));
    EXPECT_LT(text.size(), 1472u) << "more than one Ethernet frame carries";
    auto e = endpoint_from_beacon(bytes(text), kSender, "", kBeaconNow);
    ASSERT_TRUE(e) << e.error().full();
    EXPECT_EQ(e->identity.name, std::string(48, '\x01'));
    EXPECT_EQ(e->group_name->substr(0, 4), "Desk");
    EXPECT_EQ(utf8_length(*e->group_name), 48u);
    EXPECT_EQ(e->group_id, std::string(64, 'i'));
    for (const auto& [key, value] : advertisement(me, 4100, 4200, advertised, false).txt)
        EXPECT_LE(key.size() + 1 + value.size(), 255u) << key;
}

// Every malformed beacon is refused whole with a reason; a few odd but valid
// ones are accepted. `{body}` is replaced by a valid device object.
TEST(LanBeacon, RefusalTable) {
    auto me = testing::identity(3, "Lab");
    auto other = testing::identity(4, "Other");
    const std::string device =
        fmt::format(R"({{"id":"{}","name":"Lab","platform":"linux","publicKey":"{}"}})", me.id, me.public_key);
    auto beacon = [&](std::string rest) {
        return fmt::format(R"({{"version":1,"device":{},"tcpPort":4100,"udpPort":4200{}}})", device,
                           rest.empty() ? R"(,"groupMemberCount":0)" : rest);
    };
    struct Case {
        std::string what;
        std::string text;
        std::string refusal;  // part of the error chain; empty: accepted
        IpAddress sender = kSender;
        std::string own_id = {};
    };
    const std::vector<Case> cases = {
        {.what = "minimal: no group, not paused", .text = beacon(""), .refusal = ""},
        {.what = "unknown keys and white space",
         .text = beacon(R"(,"groupMemberCount":0,"extra":[1,{"a":2}])") + " \n",
         .refusal = ""},
        {.what = "duplicate key",
         .text = beacon(R"(,"groupMemberCount":0,"tcpPort":4100)"),
         .refusal = "duplicate key `tcpPort`"},
        {.what = "duplicate unknown key",
         .text = beacon(R"(,"groupMemberCount":0,"x":1,"x":1)"),
         .refusal = "duplicate key `x`"},
        {.what = "duplicate key in device",
         .text = fmt::format(
             R"({{"version":1,"device":{{"id":"{}","name":"Lab","name":"Lab","platform":"linux","publicKey":"{}"}},"tcpPort":1,"udpPort":1,"groupMemberCount":0}})",
             me.id, me.public_key),
         .refusal = "duplicate key `name`"},
        {.what = "version as text", .text = R"({"version":"1"})", .refusal = "invalid type"},
        {.what = "port as text",
         .text = beacon(R"(,"groupMemberCount":0,"sharingPaused":false,"z":0)")
                     .replace(beacon("").find("4100"), 4, "\"41\""),
         .refusal = "invalid type"},
        {.what = "paused as number",
         .text = beacon(R"(,"groupMemberCount":0,"sharingPaused":1)"),
         .refusal = "invalid type"},
        {.what = "group id as number",
         .text = beacon(R"(,"groupMemberCount":0,"groupId":5)"),
         .refusal = "invalid type"},
        {.what = "member count negative", .text = beacon(R"(,"groupMemberCount":-1)"), .refusal = "invalid value"},
        {.what = "member count fractional", .text = beacon(R"(,"groupMemberCount":1.5)"), .refusal = "invalid type"},
        {.what = "port out of range",
         .text = beacon("").replace(beacon("").find("4100"), 4, "65536"),
         .refusal = "invalid value"},
        {.what = "version out of range",
         .text = beacon("").replace(beacon("").find(":1,"), 3, ":256,"),
         .refusal = "invalid value"},
        {.what = "trailing data", .text = beacon("") + "x", .refusal = "trailing characters"},
        {.what = "two objects", .text = beacon("") + beacon(""), .refusal = "trailing characters"},
        {.what = "an array",
         .text = fmt::format(R"([1,{},4100,4200,null,null,0,false])", device),
         .refusal = "not a JSON object"},
        {.what = "device as array",
         .text = fmt::format(
             R"({{"version":1,"device":["{}","Lab","linux","{}"],"tcpPort":1,"udpPort":1,"groupMemberCount":0}})",
             me.id, me.public_key),
         .refusal = "not a JSON object"},
        {.what = "empty datagram", .text = "", .refusal = "invalid beacon"},
        {.what = "cut short", .text = beacon("").substr(0, 60), .refusal = "invalid beacon"},
        {.what = "missing member count",
         .text = beacon(R"(,"groupId":null)"),
         .refusal = "missing field `groupMemberCount`"},
        {.what = "unknown platform",
         .text = beacon("").replace(beacon("").find("linux"), 5, "beos"),
         .refusal = "unknown variant"},
        {.what = "wrong version",
         .text = beacon("").replace(beacon("").find(":1,"), 3, ":2,"),
         .refusal = "unsupported beacon version 2"},
        {.what = "zero TCP port", .text = beacon("").replace(beacon("").find("4100"), 4, "0"), .refusal = "zero port"},
        {.what = "zero UDP port", .text = beacon("").replace(beacon("").find("4200"), 4, "0"), .refusal = "zero port"},
        {.what = "id not matching the key",
         .text = beacon("").replace(beacon("").find(me.id), me.id.size(), other.id),
         .refusal = "does not match its key"},
        {.what = "empty name",
         .text = beacon("").replace(beacon("").find("\"Lab\""), 5, "\"\""),
         .refusal = "incomplete"},
        {.what = "name of 48 characters",
         .text = beacon("").replace(beacon("").find("\"Lab\""), 5, "\"" + std::string(48, 'n') + "\""),
         .refusal = ""},
        {.what = "name of 49 characters",
         .text = beacon("").replace(beacon("").find("\"Lab\""), 5, "\"" + std::string(49, 'n') + "\""),
         .refusal = "computer name breaks the name rule"},
        {.what = "name of blanks",
         .text = beacon("").replace(beacon("").find("\"Lab\""), 5, "\"   \""),
         .refusal = "computer name breaks the name rule"},
        {.what = "group name of 4000 characters",
         .text = beacon(R"(,"groupMemberCount":1,"groupId":"g","groupName":")" + std::string(4000, 'g') + "\""),
         .refusal = "group name breaks the name rule"},
        {.what = "group id of 65 bytes",
         .text = beacon(R"(,"groupMemberCount":1,"groupId":")" + std::string(65, 'i') + "\""),
         .refusal = "group id is too long"},
        {.what = "own id", .text = beacon(""), .refusal = "own beacon", .own_id = me.id},
        {.what = "loopback sender",
         .text = beacon(""),
         .refusal = "refused sender",
         .sender = IpAddress::v4(127, 0, 0, 1)},
        {.what = "zero sender", .text = beacon(""), .refusal = "refused sender", .sender = IpAddress::v4(0, 0, 0, 0)},
        {.what = "IPv6 sender",
         .text = beacon(""),
         .refusal = "refused sender",
         .sender = *IpAddress::parse("fe80::1")},
        {.what = "deep nesting",
         .text = beacon(",\"groupMemberCount\":0,\"x\":" + std::string(200, '[') + std::string(200, ']')),
         .refusal = "invalid beacon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what + ": " + c.text);
        auto e = endpoint_from_beacon(bytes(c.text), c.sender, c.own_id, kBeaconNow);
        if (c.refusal.empty()) {
            ASSERT_TRUE(e) << e.error().full();
            EXPECT_FALSE(e->group_id);
            EXPECT_FALSE(e->group_name);
            EXPECT_FALSE(e->paused);
            continue;
        }
        ASSERT_FALSE(e);
        EXPECT_NE(e.error().full().find(c.refusal), std::string::npos) << e.error().full();
    }
}

}  // namespace
}  // namespace corvane::discovery
