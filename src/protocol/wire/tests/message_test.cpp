#include "protocol/wire/message.hpp"

#include "protocol/wire/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace corvane;
using namespace corvane::protocol;
using namespace corvane::wire_test;

namespace {

DeviceIdentity identity() { return {"66687aadf862bd776c8fc18b", "Studio Mac", Platform::Macos, std::string(43, 'A')}; }

GroupPackage package() {
    GroupState g;
    g.id = "g1";
    g.name = "Desk";
    g.revision = 3;
    g.members.push_back({identity().id, "Studio Mac", Platform::Macos, identity().public_key, true, false, 17});
    g.layout.push_back({identity().id, 0, 0, 1, 1, {default_display()}});
    return {g, Bytes(32, 0xa7)};
}

// One message of each kind, in kind order.
std::vector<WireMessage> one_of_each_kind() {
    JoinRequest request{"0b7e3d0c-5a52-4d5b-9a57-7e0f2f3b9c11",
                        identity(),
                        "g1",
                        std::nullopt,
                        UtcTime{1'767'225'600, 0},
                        UtcTime{1'767'225'660, 0}};
    ClipboardBundle bundle{"b1", identity().id, 1'700'000'000'000, "hi", std::nullopt, std::nullopt, Bytes{0x89, 0x50}};
    VideoLease lease{"l1", "v1", "t1", "Mac", true, true, 0, std::nullopt};
    DatagramPayload payload{SessionId{1, 2, 3}, 9, InputEvent{KeyInput{KeyName::KeyA, true}}};
    return {
        JoinRequestMessage{request, 4000, 4001},
        JoinDecision{"r1", false, "Connection denied", std::nullopt, identity(), 4000, 4001},
        GroupSync{package(), identity(), 4000, 4001},
        MemberLeft{"g1", "d1"},
        Clipboard{bundle},
        LeaseProposal{"p1", "v1", "t1", 1'700'000'000'000},
        LeaseGranted{lease},
        LeaseRevoked{"l1", "Remote preview was closed"},
        VideoStreamRequest{"l1", "t1"},
        VideoPathProbe{"p1"},
        VideoPathReady{"p1"},
        VideoStreamStart{"l1", "t1"},
        VideoFrame{"l1", "t1", 1, 1'700'000'000'000, 640, 360, Bytes{0xff, 0xd8, 0xff, 0xd9}},
        Realtime{payload},
        Ping{5, {default_display()}, true},
        Pong{5, {}, std::nullopt},
    };
}

}  // namespace

TEST(WireMessage, MemberLeftIsTheDocumentedThirtyEightBytes) {
    Bytes expected = hex(
        "81 aa 4d 65 6d 62 65 72 4c 65 66 74 82 a8 67 72 6f 75 70 5f 69 64 a2 67 31 a9 64 65 76 69 63 65 5f 69 64 a2 "
        "64 31");
    ASSERT_EQ(expected.size(), 38u);
    WireMessage m = MemberLeft{"g1", "d1"};
    EXPECT_EQ(encode_wire(m).value(), expected);
    EXPECT_EQ(decode_wire(expected).value(), m);
}

TEST(WireMessage, EveryKindReadsBackByNameAndByIndex) {
    auto messages = one_of_each_kind();
    const auto& names = codec::VariantInfo<WireMessage>::names;
    ASSERT_EQ(messages.size(), 16u);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(names[i]);
        Bytes bytes = encode_wire(messages[i]).value();
        Bytes prefix = cat({hex("81"), str(names[i])});
        ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), bytes.begin()));
        EXPECT_EQ(decode_wire(bytes).value(), messages[i]);

        Bytes by_index = cat({hex("81"), Bytes{static_cast<std::uint8_t>(i)}});
        by_index.insert(by_index.end(), bytes.begin() + static_cast<std::ptrdiff_t>(prefix.size()), bytes.end());
        EXPECT_EQ(decode_wire(by_index).value(), messages[i]);
    }
}

TEST(WireMessage, EnvelopeTakesAKindByNameIndexOrBinOnlyWithItsData) {
    Bytes body = cat({hex("81"), str("sent_at_ms"), hex("05")});
    Bytes ping = kind("Ping", body);
    std::optional<WireMessage> ok = Ping{5, {}, std::nullopt};
    expect_reads<WireMessage>({
        {"name", ping, ok},
        {"index as positive fixint", cat({hex("81 0e"), body}), ok},
        {"index as uint 16", cat({hex("81 cd 00 0e"), body}), ok},
        {"name as bin", cat({hex("81"), bin("Ping"), body}), ok},
        {"map 16 header of one entry", cat({hex("de 00 01"), str("Ping"), body}), ok},
        {"bytes after the message", cat({ping, hex("c1 ff 00")}), ok},
        {"index 16", cat({hex("81 10"), body}), {}},
        {"index -1", cat({hex("81 ff"), body}), {}},
        {"index 14 as int 8", cat({hex("81 d0 0e"), body}), {}},
        {"index as float", cat({hex("81 cb 40 2c 00 00 00 00 00 00"), body}), {}},
        {"nil as kind", cat({hex("81 c0"), body}), {}},
        {"lower-case name", kind("ping", body), {}},
        {"name that is not UTF-8", cat({hex("81 a4 50 69 6e ff"), body}), {}},
        {"bare name", str("Ping"), {}},
        {"bare Clipboard", str("Clipboard"), {}},
        {"bare index", hex("0e"), {}},
        {"two entries", cat({hex("82"), str("Ping"), body, str("Pong"), body}), {}},
        {"empty map", hex("80"), {}},
        {"array", cat({hex("91"), body}), {}},
        {"reserved marker", hex("c1"), {}},
        {"empty input", Bytes{}, {}},
        {"ends inside the body", Bytes(ping.begin(), ping.end() - 1), {}},
        {"extension as field value", kind("Ping", cat({hex("81"), str("sent_at_ms"), hex("d4 00 05")})), {}},
    });
}

// A message's size limit is chosen from its first bytes before the rest has
// arrived: they must name the kind that the whole message decodes as.
TEST(WireMessage, AMessagesFirstBytesNameTheKindItDecodesAs) {
    Bytes body = cat({hex("81"), str("sent_at_ms"), hex("05")});
    const std::size_t ping = kind_index<Ping>;
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::size_t> kind;
    };
    const Case cases[] = {
        {"name", kind("Ping", body), ping},
        {"index as positive fixint", cat({hex("81 0e"), body}), ping},
        {"index as uint 16", cat({hex("81 cd 00 0e"), body}), ping},
        {"name as bin", cat({hex("81"), bin("Ping"), body}), ping},
        {"map 16 header of one entry", cat({hex("de 00 01"), str("Ping"), body}), ping},
        {"the envelope alone", cat({hex("81"), str("Clipboard")}), kind_index<Clipboard>},
        {"a body cut short", cat({hex("81"), str("VideoFrame"), hex("87 a8")}), kind_index<VideoFrame>},
        {"index 16", cat({hex("81 10"), body}), std::nullopt},
        {"index -1", cat({hex("81 ff"), body}), std::nullopt},
        {"index 14 as int 8", cat({hex("81 d0 0e"), body}), std::nullopt},
        {"nil as kind", cat({hex("81 c0"), body}), std::nullopt},
        {"lower-case name", kind("ping", body), std::nullopt},
        {"name that is not UTF-8", cat({hex("81 a4 50 69 6e ff"), body}), std::nullopt},
        {"bare name", str("Clipboard"), std::nullopt},
        {"two entries", cat({hex("82"), str("Ping"), body, str("Pong"), body}), std::nullopt},
        {"array", cat({hex("91"), body}), std::nullopt},
        {"empty input", Bytes{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wire_kind_index(c.bytes), c.kind);
        if (auto whole = decode_wire(c.bytes)) {
            EXPECT_EQ(whole->index(), c.kind);
        }
    }
    const auto messages = one_of_each_kind();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Bytes bytes = encode_wire(messages[i]).value();
        EXPECT_EQ(wire_kind_index(std::span(bytes).first(std::min<std::size_t>(bytes.size(), 24))), i);
    }
}

TEST(WireMessage, RecordBodiesInMapArrayAndKeyForms) {
    Bytes g1 = str("g1"), d1 = str("d1");
    Bytes group_id = str("group_id"), device_id = str("device_id");
    std::optional<WireMessage> ok = MemberLeft{"g1", "d1"};
    std::vector<ReadCase<WireMessage>> cases = {
        {"map", cat({hex("82"), group_id, g1, device_id, d1}), ok},
        {"map in another order", cat({hex("82"), device_id, d1, group_id, g1}), ok},
        {"array of two", cat({hex("92"), g1, d1}), ok},
        {"positions, unknown name and unknown position skipped",
         cat({hex("84 00"), g1, hex("01"), d1, str("extra"), hex("92 01 90"), hex("07 c0")}), ok},
        {"keys and texts as bin", cat({hex("82"), bin("group_id"), bin("g1"), bin("device_id"), bin("d1")}), ok},
        {"array of one", cat({hex("91"), g1}), {}},
        {"array of three", cat({hex("93"), g1, d1, d1}), {}},
        {"key given twice", cat({hex("83"), group_id, g1, group_id, g1, device_id, d1}), {}},
        {"position and name of one field", cat({hex("83 00"), g1, group_id, g1, device_id, d1}), {}},
        {"required key absent", cat({hex("81"), device_id, d1}), {}},
        {"position as int 8", cat({hex("82 d0 00"), g1, device_id, d1}), {}},
        {"nil key", cat({hex("83 c0"), g1, group_id, g1, device_id, d1}), {}},
        {"skipped value ends early", cat({hex("83"), str("extra"), hex("92 01"), group_id}), {}},
        {"text that is not UTF-8", cat({hex("82"), group_id, hex("a2 67 ff"), device_id, d1}), {}},
        {"text as integer", cat({hex("82"), group_id, hex("01"), device_id, d1}), {}},
        {"body as bin", bin("g1d1"), {}},
        {"body as string", g1, {}},
        {"body as nil", hex("c0"), {}},
    };
    for (auto& c : cases) c.input = kind("MemberLeft", c.input);
    expect_reads(cases);
}

TEST(WireMessage, NestingBudgetAllowsAtMost1023OpenContainers) {
    // The kind's body is the first container; a skipped value nests arrays.
    auto with_nested_arrays = [](std::size_t arrays) {
        Bytes nested(arrays - 1, 0x91);
        nested.push_back(0x90);
        return kind("MemberLeft",
                    cat({hex("83"), str("extra"), nested, str("group_id"), str("g1"), str("device_id"), str("d1")}));
    };
    EXPECT_EQ(decode_wire(with_nested_arrays(1022)).value(), WireMessage(MemberLeft{"g1", "d1"}));
    EXPECT_FALSE(decode_wire(with_nested_arrays(1023)));
    EXPECT_FALSE(decode_wire(with_nested_arrays(5000)));
}

TEST(GroupMessages, PortsTakeAnyIntegerFormWithinSixteenBits) {
    WireMessage m = JoinRequestMessage{std::get<JoinRequestMessage>(one_of_each_kind()[0]).request, 4000, 0};
    Bytes bytes = encode_wire(m).value();
    ASSERT_EQ(bytes.back(), 0x00);  // reply_udp_port is written last
    bytes.pop_back();
    struct PortCase {
        const char* form;
        std::optional<std::uint16_t> port;
    };
    for (const PortCase& c : std::vector<PortCase>{{"00", 0},
                                                   {"cd ff ff", 65535},
                                                   {"d1 1f 90", 8080},
                                                   {"ce 00 01 00 00", std::nullopt},
                                                   {"ce 00 01 11 70", std::nullopt},
                                                   {"ff", std::nullopt},
                                                   {"cb 40 54 00 00 00 00 00 00", std::nullopt},
                                                   {"c0", std::nullopt},
                                                   {"a2 38 30", std::nullopt}}) {
        auto r = decode_wire(cat({bytes, hex(c.form)}));
        ASSERT_EQ(r.has_value(), c.port.has_value()) << c.form;
        if (r) {
            EXPECT_EQ(std::get<JoinRequestMessage>(*r).reply_udp_port, *c.port) << c.form;
        }
    }
}

TEST(GroupMessages, JoinDecisionWritesAbsentReasonAndPackageAsNil) {
    JoinDecision refusal{"r1", false, std::nullopt, std::nullopt, identity(), 1, 2};
    Bytes sender = codec::to_msgpack(identity()).value();
    Bytes body = cat({hex("87"), str("request_id"), str("r1"), str("approved"), hex("c2"), str("reason"), hex("c0"),
                      str("package"), hex("c0"), str("sender"), sender, str("reply_tcp_port"), hex("01"),
                      str("reply_udp_port"), hex("02")});
    EXPECT_EQ(encode_wire(refusal).value(), kind("JoinDecision", body));

    Bytes without_optionals = cat({hex("85"), str("request_id"), str("r1"), str("approved"), hex("c2"), str("sender"),
                                   sender, str("reply_tcp_port"), hex("01"), str("reply_udp_port"), hex("02")});
    EXPECT_EQ(decode_wire(kind("JoinDecision", without_optionals)).value(), WireMessage(refusal));
    Bytes without_request_id = cat({hex("84"), str("approved"), hex("c2"), str("sender"), sender, str("reply_tcp_port"),
                                    hex("01"), str("reply_udp_port"), hex("02")});
    EXPECT_FALSE(decode_wire(kind("JoinDecision", without_request_id)));
    // In the array form the optional fields must be there, as nil.
    EXPECT_TRUE(decode_wire(kind("JoinDecision", cat({hex("97"), str("r1"), hex("c2 c0 c0"), sender, hex("01 02")}))));
    EXPECT_FALSE(decode_wire(kind("JoinDecision", cat({hex("95"), str("r1"), hex("c2 c0 c0"), sender}))));
}

TEST(GroupMessages, GroupSyncNeedsItsPackageAndJoinRequestTakesPositions) {
    Bytes sender = codec::to_msgpack(identity()).value();
    Bytes rest = cat({str("sender"), sender, str("reply_tcp_port"), hex("01"), str("reply_udp_port"), hex("02")});
    EXPECT_FALSE(decode_wire(kind("GroupSync", cat({hex("83"), rest}))));
    EXPECT_FALSE(decode_wire(kind("GroupSync", cat({hex("84"), str("package"), hex("c0"), rest}))));
    Bytes pkg = codec::to_msgpack(package()).value();
    EXPECT_EQ(decode_wire(kind("GroupSync", cat({hex("84"), str("package"), pkg, rest}))).value(),
              WireMessage(GroupSync{package(), identity(), 1, 2}));

    auto sample = std::get<JoinRequestMessage>(one_of_each_kind()[0]);
    Bytes request = codec::to_msgpack(sample.request).value();
    Bytes by_position = cat({hex("84 00"), request, hex("01 cd 0f a0 02 cd 0f a1 03 c3")});
    EXPECT_EQ(decode_wire(kind("JoinRequest", by_position)).value(), WireMessage(sample));
}
