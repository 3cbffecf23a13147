// Field lists, exact written forms and record-specific reading rules.
#include "model/records.hpp"
#include "model/settings.hpp"
#include "model/tests/mp_builder.hpp"

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::codec;
using corvane::codec::testing::Mp;

namespace {

std::string hex(const Bytes& b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02x} ", c);
    if (!out.empty()) out.pop_back();
    return out;
}

template <typename T>
std::string mp_error(const Mp& m) {
    auto r = from_msgpack<T>(m.out);
    return r ? "<ok>" : r.error().message();
}

template <typename T>
std::string json_error(std::string_view text) {
    auto r = from_json<T>(text);
    return r ? "<ok>" : r.error().message();
}

const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

DeviceIdentity identity() { return {"00112233445566778899aabb", "Desk", Platform::Macos, kKey}; }

GroupMember member(std::optional<std::uint64_t> seen = std::nullopt) {
    return {"00112233445566778899aabb", "Desk", Platform::Linux, kKey, true, false, seen};
}

LayoutNode node(double x) {
    return {"00112233445566778899aabb", x, 2, 1, 1, {default_display()}};
}

GroupState group(bool policy, bool tombstones) {
    GroupState g{"g1", "Quiet Orbit", 7, {member(5)}, {node(2)}, std::nullopt, {}};
    if (policy) g.internet = GroupInternetPolicy{true, false, 1767225600000, "00112233445566778899aabb"};
    if (tombstones) g.removed = {{kKey, 10}};
    return g;
}

template <typename T>
void expect_round_trips(const T& v) {
    EXPECT_EQ(from_msgpack<T>(to_msgpack(v).value()).value(), v);
    EXPECT_EQ(from_json<T>(to_json(v)).value(), v);
    EXPECT_EQ(from_json<T>(to_json(v, JsonStyle::Indented)).value(), v);
}

}  // namespace

TEST(Records, RoundTripInEveryEncoding) {
    expect_round_trips(identity());
    expect_round_trips(member());
    expect_round_trips(group(false, false));
    expect_round_trips(group(true, true));
    GroupState max = group(true, false);
    max.revision = kMaxRevision;
    expect_round_trips(max);
    GroupInternetPolicy odd{false, true, UINT64_MAX, "x"};  // video without fallback is kept as is
    expect_round_trips(odd);
    expect_round_trips(GroupPackage{group(true, true), Bytes(32, 9)});
    expect_round_trips(AppSettings{});
}

TEST(Records, WrittenForms) {
    // The default display: 78 bytes.
    EXPECT_EQ(hex(to_msgpack(default_display()).value()),
              "87 a2 69 64 a9 64 69 73 70 6c 61 79 2d 31 a4 6e 61 6d 65 ac 4d 61 69 6e 20 64 69 73 70 6c 61 79 a7 6f 66 66 "
              "73 65 74 58 00 a7 6f 66 66 73 65 74 59 00 a5 77 69 64 74 68 cd 07 80 a6 68 65 69 67 68 74 cd 04 38 a7 70 "
              "72 69 6d 61 72 79 c3");
    EXPECT_EQ(to_json(node(2)),
              R"({"deviceId":"00112233445566778899aabb","x":2.0,"y":2.0,"width":1.0,"height":1.0,"displays":[{"id":"display-1","name":"Main display","offsetX":0,"offsetY":0,"width":1920,"height":1080,"primary":true}]})");
    Bytes node_bytes = to_msgpack(node(2)).value();
    EXPECT_EQ(node_bytes[0], 0x86);
    EXPECT_NE(hex(node_bytes).find("a1 78 cb 40 00 00 00 00 00 00 00"), std::string::npos);  // "x" 2.0
    EXPECT_NE(hex(to_msgpack(node(0)).value()).find("a1 78 cb 00 00 00 00 00 00 00 00"), std::string::npos);
    LayoutNode empty = node(0);
    empty.displays.clear();
    EXPECT_NE(to_json(empty, JsonStyle::Indented).find("\"displays\": []\n}"), std::string::npos);

    // Identity: a map of four, keys in order.
    EXPECT_EQ(hex(to_msgpack(identity()).value()).substr(0, 11), "84 a2 69 64");
    // Group maps of 5, 6 and 7 entries.
    EXPECT_EQ(to_msgpack(group(false, false)).value()[0], 0x85);
    EXPECT_EQ(to_msgpack(group(true, false)).value()[0], 0x86);
    EXPECT_EQ(to_msgpack(group(false, true)).value()[0], 0x86);
    EXPECT_EQ(to_msgpack(group(true, true)).value()[0], 0x87);
    EXPECT_EQ(to_json(group(false, false)).find("internet"), std::string::npos);
    EXPECT_EQ(to_json(group(false, false)).find("removed"), std::string::npos);
    // A member without a contact time keeps its key with nil / null.
    EXPECT_NE(to_json(member()).find(R"("lastSeenMs":null)"), std::string::npos);
    Bytes m = to_msgpack(member()).value();
    EXPECT_EQ(m[0], 0x87);
    EXPECT_EQ(m.back(), 0xc0);

    // Policy and tombstone bytes.
    GroupInternetPolicy p{true, false, 1767225600000, "00112233445566778899aabb"};
    EXPECT_EQ(hex(to_msgpack(p).value()),
              "84 af 66 61 6c 6c 62 61 63 6b 45 6e 61 62 6c 65 64 c3 ac 76 69 64 65 6f 45 6e 61 62 6c 65 64 c2 ab 75 70 "
              "64 61 74 65 64 41 74 4d 73 cf 00 00 01 9b 76 da a8 00 a9 75 70 64 61 74 65 64 42 79 b8 30 30 31 31 32 32 "
              "33 33 34 34 35 35 36 36 37 37 38 38 39 39 61 61 62 62");
    std::string tomb = hex(to_msgpack(RemovedMember{kKey, UINT64_MAX}).value());
    EXPECT_EQ(tomb.substr(0, 41), "82 a9 70 75 62 6c 69 63 4b 65 79 d9 2b 41");
    EXPECT_TRUE(tomb.ends_with("ab 72 65 6d 6f 76 65 64 41 74 4d 73 cf ff ff ff ff ff ff ff ff")) << tomb;
    EXPECT_NE(to_json(RemovedMember{kKey, UINT64_MAX}).find("18446744073709551615"), std::string::npos);

    // Secrets are arrays of small integers: 3 + 64 bytes when every byte is 255, 3 + 32 below 128.
    auto secret_size = [](std::uint8_t fill) {
        Bytes b;
        MsgpackWriter(b).byte_array(Bytes(32, fill));
        return b.size();
    };
    EXPECT_EQ(secret_size(255), 67u);
    EXPECT_EQ(secret_size(127), 35u);
}

TEST(Records, MessagePackReadingRules) {
    struct Case {
        const char* what;
        std::string error;
        std::string want;
    };
    Mp no_key;
    no_key.map(3).str("id").str("a").str("name").str("b").str("platform").str("macos");
    Mp no_name_no_key;
    no_name_no_key.map(2).str("id").str("a").str("platform").str("macos");
    Mp platform2;
    platform2.map(4).str("id").str("a").str("name").str("b").str("platform").u(2).str("publicKey").str("k");
    Mp platform4;
    platform4.map(4).str("id").str("a").str("name").str("b").str("platform").u(4).str("publicKey").str("k");
    Mp capital;
    capital.map(4).str("id").str("a").str("name").str("b").str("platform").str("Linux").str("publicKey").str("k");
    const Case identity_cases[] = {
        {"missing publicKey", mp_error<DeviceIdentity>(no_key), "missing field `publicKey`"},
        {"missing name and publicKey", mp_error<DeviceIdentity>(no_name_no_key), "missing field `name`"},
        {"platform 2", from_msgpack<DeviceIdentity>(platform2.out).value().platform == Platform::Linux ? "<ok>" : "bad",
         "<ok>"},
        {"platform 4", mp_error<DeviceIdentity>(platform4), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"platform Linux", mp_error<DeviceIdentity>(capital),
         "unknown variant `Linux`, expected one of `windows`, `macos`, `linux`, `unknown`"},
    };
    for (const auto& c : identity_cases) EXPECT_EQ(c.error, c.want) << c.what;

    auto member_map = [](auto extra) {
        Mp m;
        extra(m);
        return m;
    };
    Mp no_paused = member_map([](Mp& m) {
        m.map(6).str("id").str("i").str("name").str("n").str("platform").str("linux").str("publicKey").str("k");
        m.str("online").raw({0xc3}).str("lastSeenMs").nil();
    });
    auto np = from_msgpack<GroupMember>(no_paused.out).value();
    EXPECT_FALSE(np.paused);
    EXPECT_FALSE(np.last_seen_ms);
    Mp by_index = member_map([](Mp& m) {
        m.map(6).u(0).str("i").u(1).str("n").u(2).str("linux").u(3).str("k").u(4).raw({0xc2}).u(7).str("ignored");
    });
    EXPECT_EQ(from_msgpack<GroupMember>(by_index.out).value().public_key, "k");
    Mp six = member_map([](Mp& m) {
        m.arr(6).str("i").str("n").str("linux").str("k").raw({0xc3}).raw({0xc2});
    });
    Mp no_id_online = member_map([](Mp& m) { m.map(1).str("name").str("n"); });
    Mp no_online = member_map([](Mp& m) {
        m.map(4).str("id").str("i").str("name").str("n").str("platform").str("linux").str("publicKey").str("k");
    });
    Mp seen_float = member_map([](Mp& m) {
        m.map(6).str("id").str("i").str("name").str("n").str("platform").str("linux").str("publicKey").str("k");
        m.str("online").raw({0xc3}).str("lastSeenMs").f(5.0);
    });
    const Case member_cases[] = {
        {"array of six", mp_error<GroupMember>(six), "invalid length 6, expected struct GroupMember with 7 elements"},
        {"no id, no online", mp_error<GroupMember>(no_id_online), "missing field `id`"},
        {"no online", mp_error<GroupMember>(no_online), "missing field `online`"},
        {"lastSeenMs float", mp_error<GroupMember>(seen_float), "invalid type: floating point `5.0`, expected u64"},
    };
    for (const auto& c : member_cases) EXPECT_EQ(c.error, c.want) << c.what;

    // GroupState: key 3 names members, a positional form of five, a bin as the member list.
    Mp five;
    five.arr(5).str("g").str("n").u(1).arr(0).arr(0);
    auto g5 = from_msgpack<GroupState>(five.out).value();
    EXPECT_FALSE(g5.internet);
    EXPECT_TRUE(g5.removed.empty());
    Mp idx;
    idx.map(6).str("id").str("g").str("name").str("n").str("revision").u(1).u(3).bin("").str("layout").arr(0).u(7).u(1);
    EXPECT_TRUE(from_msgpack<GroupState>(idx.out).value().members.empty());
    Mp bin_members;
    bin_members.map(5).str("id").str("g").str("name").str("n").str("revision").u(1).str("members").bin("a").str("layout").arr(0);
    Mp negative_rev;
    negative_rev.map(5).str("id").str("g").str("name").str("n").str("revision").raw({0xff}).str("members").arr(0).str("layout").arr(0);
    Mp internet_nil;
    internet_nil.map(6).str("id").str("g").str("name").str("n").str("revision").u(1).str("members").arr(0).str("layout").arr(0).str("internet").nil();
    Mp removed_nil;
    removed_nil.map(6).str("id").str("g").str("name").str("n").str("revision").u(1).str("members").arr(0).str("layout").arr(0).str("removed").nil();
    EXPECT_FALSE(from_msgpack<GroupState>(internet_nil.out).value().internet);
    const Case group_cases[] = {
        {"bin with a byte as members", mp_error<GroupState>(bin_members), "invalid type: integer `97`, expected struct GroupMember"},
        {"revision -1", mp_error<GroupState>(negative_rev), "invalid value: integer `-1`, expected u64"},
        {"removed nil", mp_error<GroupState>(removed_nil), "invalid type: unit value, expected a sequence"},
    };
    for (const auto& c : group_cases) EXPECT_EQ(c.error, c.want) << c.what;

    // Policy arrays of 4, 3 and 5.
    Mp p4;
    p4.arr(4).raw({0xc3, 0xc2}).u(5).str("a");
    EXPECT_EQ(from_msgpack<GroupInternetPolicy>(p4.out).value(), (GroupInternetPolicy{true, false, 5, "a"}));
    Mp p3;
    p3.arr(3).raw({0xc3, 0xc2}).u(5);
    EXPECT_EQ(mp_error<GroupInternetPolicy>(p3), "invalid length 3, expected struct GroupInternetPolicy with 4 elements");
    Mp p5;
    p5.arr(5).raw({0xc3, 0xc2}).u(5).str("a").nil();
    EXPECT_EQ(mp_error<GroupInternetPolicy>(p5), "array had incorrect length, expected 4");

    // Display values from other writers.
    auto display = [](auto set_offset_y, auto set_width) {
        Mp m;
        m.map(7).str("id").str("1").str("name").str("n").str("offsetX").u(0).str("offsetY");
        set_offset_y(m);
        m.str("width");
        set_width(m);
        m.str("height").u(1).str("primary").raw({0xc3});
        return m;
    };
    auto d = display([](Mp& m) { m.raw({0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}); },
                     [](Mp& m) { m.u(4294967295u); });
    EXPECT_EQ(from_msgpack<DisplayInfo>(d.out).value().offset_y, -1);
    auto wide = display([](Mp& m) { m.u(0); }, [](Mp& m) { m.u(4294967296u); });
    EXPECT_EQ(mp_error<DisplayInfo>(wide), "invalid value: integer `4294967296`, expected u32");
    Mp node5;
    node5.arr(5).str("d").u(3).u(0).u(1).u(1);
    auto n5 = from_msgpack<LayoutNode>(node5.out).value();
    EXPECT_EQ(n5.x, 3.0);
    EXPECT_TRUE(n5.displays.empty());
    Mp node7;
    node7.arr(7).str("d").u(3).u(0).u(1).u(1).arr(0).nil();
    EXPECT_EQ(mp_error<LayoutNode>(node7), "array had incorrect length, expected 6");
    Mp one_byte_list;
    one_byte_list.map(6).str("deviceId").str("d").str("x").u(0).str("y").u(0).str("width").u(1).str("height").u(1).str("displays").bin("x");
    EXPECT_EQ(mp_error<LayoutNode>(one_byte_list), "invalid type: integer `120`, expected struct DisplayInfo");

    // Packages: a bin secret, a short secret, a missing secret.
    Bytes g = to_msgpack(group(false, false)).value();
    Mp pkg_bin;
    pkg_bin.map(2).str("group");
    pkg_bin.out.insert(pkg_bin.out.end(), g.begin(), g.end());
    pkg_bin.str("secret").bin(std::string(32, '\x05'));
    EXPECT_EQ(from_msgpack<GroupPackage>(pkg_bin.out).value().secret, Bytes(32, 5));
    Mp pkg_short;
    pkg_short.map(2).str("group");
    pkg_short.out.insert(pkg_short.out.end(), g.begin(), g.end());
    pkg_short.str("secret").bin(std::string(16, '\x05'));
    EXPECT_EQ(from_msgpack<GroupPackage>(pkg_short.out).value().secret.size(), 16u);
    Mp pkg_none;
    pkg_none.map(2).str("group");
    pkg_none.out.insert(pkg_none.out.end(), g.begin(), g.end());
    pkg_none.str("colour").u(1);
    EXPECT_EQ(mp_error<GroupPackage>(pkg_none), "missing field `secret`");
}

TEST(Records, JsonReadingRules) {
    const std::string d = R"({"id":"1","name":"n","offsetX":0,"offsetY":0,"width":1,"height":1,"primary":true})";
    struct Case {
        std::string error;
        std::string want;
    };
    const Case cases[] = {
        {json_error<LayoutNode>(R"({"deviceId":"a","x":2,"y":2.5,"width":1,"height":1e0})"), "<ok>"},
        {json_error<LayoutNode>(R"({"deviceId":"a","x":2,"y":2,"width":1,"height":1,"displays":null})"),
         "invalid type: null, expected a sequence at line 1 column 64"},
        {json_error<LayoutNode>(R"({"DeviceId":"a","device_id":"a","x":2,"y":2,"width":1,"height":1})"),
         "missing field `deviceId` at line 1 column 65"},
        {json_error<LayoutNode>(R"({"deviceId":"a","width":1,"height":1})"), "missing field `x` at line 1 column 37"},
        {json_error<DisplayInfo>(R"({"id":"1","name":"n","offsetX":-1,"offsetY":0,"width":1,"height":1,"primary":true,"scale":2})"), "<ok>"},
        {json_error<DisplayInfo>(R"({"id":"1","name":"n","offsetX":1.0,"offsetY":0,"width":1,"height":1,"primary":true})"),
         "invalid type: floating point `1.0`, expected i32 at line 1 column 34"},
        {json_error<DisplayInfo>(R"({"id":"1","name":"n","offsetX":1e0,"offsetY":0,"width":1,"height":1,"primary":true})"),
         "invalid type: floating point `1.0`, expected i32 at line 1 column 34"},
        {json_error<DisplayInfo>(R"({"id":"1","name":"n","offsetX":2147483648,"offsetY":0,"width":1,"height":1,"primary":true})"),
         "invalid value: integer `2147483648`, expected i32 at line 1 column 41"},
        {json_error<DisplayInfo>(R"({"id":"1","name":"n","offsetX":0,"offsetY":0,"width":-1,"height":1,"primary":true})"),
         "invalid value: integer `-1`, expected u32 at line 1 column 55"},
        {json_error<DisplayInfo>(R"({"id":"1","name":"n","offsetX":0,"offsetY":0,"width":1,"height":1})"),
         "missing field `primary` at line 1 column 66"},
        {json_error<DisplayInfo>(R"(["1","n",0,0,1,1])"), "invalid length 6, expected struct DisplayInfo with 9 elements at line 1 column 16"},
        {json_error<LayoutNode>(R"(["a",0,0,1,1,[],5])"), "trailing characters at line 1 column 16"},
        {json_error<GroupState>(R"({"id":"g","name":"n","revision":1,"members":[],"layout":[],"removed":null})"),
         "invalid type: null, expected a sequence at line 1 column 73"},
        {json_error<GroupInternetPolicy>(R"({"videoEnabled":true,"updatedAtMs":18446744073709551616})"),
         "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 55"},
        {json_error<GroupInternetPolicy>(R"({"videoEnabled":true,"updatedAtMs":1})"), "missing field `fallbackEnabled` at line 1 column 37"},
        {json_error<DeviceIdentity>(R"({"id":"a","name":"b","platform":{"macos":null},"publicKey":"k"})"), "<ok>"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.want);

    auto extra = from_json<DisplayInfo>(R"({"id":"1","name":"n","offsetX":-1,"offsetY":0,"width":1,"height":1,"primary":true,"scale":2})");
    EXPECT_EQ(to_json(extra.value()).find("scale"), std::string::npos);
    auto null_policy = from_json<GroupState>(R"({"id":"g","name":"n","revision":1,"members":[],"layout":[],"internet":null})");
    EXPECT_FALSE(null_policy.value().internet);
    EXPECT_EQ(to_json(null_policy.value()).find("internet"), std::string::npos);
}

TEST(Records, JoinRequestOptionalGroupFields) {
    JoinRequest r{"6b1c0e0e-8d53-4a61-9b55-0b1a3e0f1c2d", identity(), std::nullopt, std::nullopt,
                  UtcTime{1772360130, 0}, UtcTime{1772360190, 0}};
    Bytes b = to_msgpack(r).value();
    EXPECT_EQ(b[0], 0x86);
    EXPECT_NE(hex(b).find("b2 72 65 71 75 65 73 74 65 64 47 72 6f 75 70 4e 61 6d 65 c0"), std::string::npos);
    EXPECT_NE(to_json(r).find(R"("requestedGroupId":null,"requestedGroupName":null,"receivedAt":"2026-03-01T10:15:30Z")"),
              std::string::npos);
    r.requested_group_id = "g1";
    EXPECT_EQ(from_msgpack<JoinRequest>(to_msgpack(r).value()).value(), r);

    Mp no_name;
    no_name.map(5).str("id").str("x").str("fromDevice");
    Bytes idb = to_msgpack(identity()).value();
    no_name.out.insert(no_name.out.end(), idb.begin(), idb.end());
    no_name.str("requestedGroupId").str("g").str("receivedAt").str("2026-03-01T10:15:30Z").str("expiresAt").str("2026-03-01T10:16:30Z");
    EXPECT_FALSE(from_msgpack<JoinRequest>(no_name.out).value().requested_group_name);
    Mp no_expiry;
    no_expiry.map(3).str("id").str("x").str("fromDevice");
    no_expiry.out.insert(no_expiry.out.end(), idb.begin(), idb.end());
    no_expiry.str("receivedAt").str("2026-03-01T10:15:30Z");
    EXPECT_EQ(from_msgpack<JoinRequest>(no_expiry.out).error().message(), "missing field `expiresAt`");
    Mp bin_time;
    bin_time.map(5).str("id").str("x").str("fromDevice");
    bin_time.out.insert(bin_time.out.end(), idb.begin(), idb.end());
    bin_time.str("receivedAt").bin("2026-03-01T10:15:30Z");
    EXPECT_EQ(from_msgpack<JoinRequest>(bin_time.out).error().message(),
              "invalid type: byte array, expected an RFC 3339 formatted date and time string");
}

TEST(Settings, DefaultsAndReadingRules) {
    AppSettings s;
    std::string text = to_json(s, JsonStyle::Indented);
    EXPECT_EQ(text,
              "{\n  \"inputEnabled\": true,\n  \"clipboardEnabled\": true,\n  \"sharingPaused\": false,\n"
              "  \"remoteViewEnabled\": false,\n  \"autoFullscreenRemoteView\": false,\n  \"runAtStartup\": true,\n"
              "  \"launchMinimized\": true,\n  \"showClipboardPulse\": true,\n  \"videoQuality\": \"balanced\",\n"
              "  \"internetFallbackEnabled\": false,\n  \"internetVideoEnabled\": false,\n  \"relayUrl\": \"" +
                  default_relay_url() + "\"\n}");
    EXPECT_EQ(default_relay_url().rfind("wss://", 0), 0u);
    EXPECT_NE(default_relay_url().find("/v2/connect"), std::string::npos);

    const std::string eight = R"("inputEnabled":false,"clipboardEnabled":true,"remoteViewEnabled":true,"autoFullscreenRemoteView":false,"runAtStartup":true,"launchMinimized":true,"showClipboardPulse":false,"videoQuality":)";
    auto without_defaults = from_json<AppSettings>("{" + eight + R"({"sharp":null},"extra":[1]})");
    ASSERT_TRUE(without_defaults) << without_defaults.error().message();
    EXPECT_EQ(without_defaults->video_quality, VideoQuality::Sharp);
    EXPECT_FALSE(without_defaults->sharing_paused);
    EXPECT_FALSE(without_defaults->internet_fallback_enabled);
    EXPECT_EQ(without_defaults->relay_url, default_relay_url());
    EXPECT_EQ(from_json_value<AppSettings>(to_json_value(*without_defaults)).value(), *without_defaults);

    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"inputEnabled":true,"clipboardEnabled":true,"remoteViewEnabled":true,"autoFullscreenRemoteView":false,"launchMinimized":true,"showClipboardPulse":false,"videoQuality":"fastest"})",
         "missing field `runAtStartup`"},
        {"{" + eight + R"("Balanced"})", "unknown variant `Balanced`, expected one of `fastest`, `balanced`, `sharp`"},
        {R"([true,true])", "invalid length 3, expected struct AppSettings with 12 elements"},
    };
    for (const auto& c : cases) {
        auto r = from_json<AppSettings>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << c.text;
    }
    auto nine = from_json<AppSettings>(R"([true,true,true,false,false,true,true,true,"fastest"])");
    ASSERT_TRUE(nine) << nine.error().message();
    EXPECT_TRUE(nine->sharing_paused);
    EXPECT_EQ(nine->relay_url, default_relay_url());
    auto tree_error = from_json_value<AppSettings>(parse_json("{" + eight + "5}").value());
    EXPECT_EQ(tree_error.error().message(), "invalid type: integer `5`, expected string or map");
}
