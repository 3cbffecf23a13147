#include "protocol/wire/clipboard.hpp"
#include "protocol/wire/heartbeat.hpp"
#include "protocol/wire/message.hpp"
#include "protocol/wire/video.hpp"

#include "protocol/wire/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace corvane;
using namespace corvane::protocol;
using namespace corvane::wire_test;
using namespace std::chrono_literals;

namespace {

const std::string kBundleId = "0b7e3d0c-5a52-4d5b-9a57-7e0f2f3b9c11";
const std::string kOrigin = "66687aadf862bd776c8fc18b";

Bytes bundle_fields(std::size_t entries, std::initializer_list<Bytes> tail) {
    Bytes head = cat({Bytes{static_cast<std::uint8_t>(0x80 | entries)}, str("id"), str(kBundleId),
                      str("origin_device_id"), str(kOrigin)});
    return cat({head, cat(tail)});
}

VideoLease granted_lease() { return {"ab", "cd", "ef", "Mac", true, true, 0, std::nullopt}; }

}  // namespace

TEST(ClipboardBundle, WritesTheDocumentedBytes) {
    ClipboardBundle b{
        kBundleId, kOrigin, 1'700'000'000'000, "hi", std::nullopt, std::nullopt, Bytes{0x89, 0x50, 0x4e, 0x47}};
    Bytes expected = cat({hex("87 a2 69 64 d9 24"), Bytes(kBundleId.begin(), kBundleId.end()), str("origin_device_id"),
                          hex("b8"), Bytes(kOrigin.begin(), kOrigin.end()), str("created_at_ms"),
                          hex("cf 00 00 01 8b cf e5 68 00"), str("text"), hex("a2 68 69"), str("html"), hex("c0"),
                          str("rtf"), hex("c0"), str("png"), hex("94 cc 89 50 4e 47")});
    ASSERT_EQ(expected.size(), 136u);
    EXPECT_EQ(codec::to_msgpack(b).value(), expected);
    EXPECT_EQ(codec::from_msgpack<ClipboardBundle>(expected).value(), b);
}

TEST(ClipboardBundle, FormatsListThePresentPartsInFixedOrder) {
    struct Case {
        ClipboardBundle bundle;
        std::vector<std::string> formats;
    };
    Bytes png{1};
    for (const Case& c : std::vector<Case>{
             {{"i", "o", 0, "t", std::nullopt, std::nullopt, std::nullopt}, {"text/plain"}},
             {{"i", "o", 0, "t", "<b>", "{\\rtf1}", png}, {"text/plain", "text/html", "text/rtf", "image/png"}},
             {{"i", "o", 0, "t", std::nullopt, std::nullopt, png}, {"text/plain", "image/png"}},
             {{"i", "o", 0, "", std::nullopt, std::nullopt, std::nullopt}, {"text/plain"}},
             {{"i", "o", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {}},
         })
        EXPECT_EQ(c.bundle.formats(), c.formats);
}

TEST(ClipboardBundle, ReaderRequiresTheHeaderFieldsOnly) {
    Bytes created = cat({str("created_at_ms"), hex("05")});
    ClipboardBundle bare{kBundleId, kOrigin, 5, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    ClipboardBundle with_png = bare;
    with_png.png = Bytes{0x89, 0x50, 0x4e, 0x47};
    expect_reads<ClipboardBundle>({
        {"no parts", bundle_fields(3, {created}), bare},
        {"nil parts", bundle_fields(5, {created, str("text"), hex("c0"), str("png"), hex("c0")}), bare},
        {"png as bin", bundle_fields(4, {created, str("png"), hex("c4 04 89 50 4e 47")}), with_png},
        {"unknown eighth key", bundle_fields(4, {created, str("source"), str("app")}), bare},
        {"no created_at_ms", bundle_fields(2, {}), {}},
        {"negative created_at_ms", bundle_fields(3, {str("created_at_ms"), hex("ff")}), {}},
        {"png element above 255", bundle_fields(4, {created, str("png"), hex("91 cd 01 00")}), {}},
        {"array of seven", cat({hex("97"), str(kBundleId), str(kOrigin), hex("05 c0 c0 c0 c0")}), bare},
        {"array of six", cat({hex("96"), str(kBundleId), str(kOrigin), hex("05 c0 c0 c0")}), {}},
        {"bin", hex("c4 01 00"), {}},
    });
    EXPECT_FALSE(decode_wire(str("Clipboard")));
}

TEST(VideoLease, WritesTheDocumentedBytesAndJson) {
    Bytes expected = hex(
        "88 a2 69 64 a2 61 62 ae 76 69 65 77 65 72 44 65 76 69 63 65 49 64 a2 63 64 ae 74 61 72 67 65 74 44 65 76 69 "
        "63 65 49 64 a2 65 66 aa 74 61 72 67 65 74 4e 61 6d 65 a3 4d 61 63 a6 61 63 74 69 76 65 c3 aa 66 75 6c 6c 73 "
        "63 72 65 65 6e c3 a3 66 70 73 cb 00 00 00 00 00 00 00 00 a9 6c 61 74 65 6e 63 79 4d 73 c0");
    ASSERT_EQ(expected.size(), 102u);
    EXPECT_EQ(codec::to_msgpack(granted_lease()).value(), expected);
    Bytes granted = encode_wire(LeaseGranted{granted_lease()}).value();
    EXPECT_EQ(granted.size(), 116u);
    EXPECT_EQ(granted, kind("LeaseGranted", expected));
    EXPECT_EQ(decode_wire(granted).value(), WireMessage(LeaseGranted{granted_lease()}));

    EXPECT_EQ(codec::to_json(granted_lease()),
              R"({"id":"ab","viewerDeviceId":"cd","targetDeviceId":"ef","targetName":"Mac","active":true,)"
              R"("fullscreen":true,"fps":0.0,"latencyMs":null})");
    VideoLease measured = granted_lease();
    measured.fps = std::numeric_limits<double>::quiet_NaN();
    measured.latency_ms = 42;
    EXPECT_EQ(codec::to_json(measured),
              R"({"id":"ab","viewerDeviceId":"cd","targetDeviceId":"ef","targetName":"Mac","active":true,)"
              R"("fullscreen":true,"fps":null,"latencyMs":42})");
}

TEST(VideoLease, ReaderRequiresAllButLatency) {
    Bytes head = cat({str("id"), str("ab"), str("viewerDeviceId"), str("cd"), str("targetDeviceId"), str("ef"),
                      str("targetName"), str("Mac"), str("active"), hex("c3"), str("fullscreen"), hex("c3")});
    Bytes fps = cat({str("fps"), hex("00")});
    Bytes positional = cat({str("ab"), str("cd"), str("ef"), str("Mac"), hex("c3 c3 00")});
    VideoLease with_latency = granted_lease();
    with_latency.latency_ms = 0xffffffff;
    expect_reads<VideoLease>({
        {"no latencyMs", cat({hex("87"), head, fps}), granted_lease()},
        {"latencyMs nil", cat({hex("88"), head, fps, str("latencyMs"), hex("c0")}), granted_lease()},
        {"latencyMs at 32 bits", cat({hex("88"), head, fps, str("latencyMs"), hex("ce ff ff ff ff")}), with_latency},
        {"latencyMs above 32 bits",
         cat({hex("88"), head, fps, str("latencyMs"), hex("cf 00 00 00 01 00 00 00 00")}),
         {}},
        {"no fps", cat({hex("86"), head}), {}},
        {"extra key", cat({hex("88"), head, fps, str("frameRate"), hex("92 01 02")}), granted_lease()},
        {"positions as keys",
         cat({hex("88 00"), str("ab"), hex("01"), str("cd"), hex("02"), str("ef"), hex("03"), str("Mac"),
              hex("04 c3 05 c3 06 00 07 c0")}),
         granted_lease()},
        {"array of eight", cat({hex("98"), positional, hex("c0")}), granted_lease()},
        {"array of seven", cat({hex("97"), positional}), {}},
        {"array of nine", cat({hex("99"), positional, hex("c0 c0")}), {}},
        {"bin", hex("c4 02 61 62"), {}},
    });
    EXPECT_FALSE(decode_wire(str("LeaseGranted")));
}

TEST(VideoLease, AcceptedFramesUpdateRateAndDelay) {
    VideoLease lease = granted_lease();
    note_accepted_frame(lease, 990, 1000, std::nullopt);
    EXPECT_EQ(lease.latency_ms, 10u);
    EXPECT_EQ(lease.fps, 0);
    note_accepted_frame(lease, 1040, 1040, 1000);
    EXPECT_DOUBLE_EQ(lease.fps, 25);
    note_accepted_frame(lease, 1095, 1090, 1040);  // captured after the viewer's clock
    EXPECT_DOUBLE_EQ(lease.fps, 0.78 * 25 + 0.22 * 20);
    EXPECT_EQ(lease.latency_ms, 0u);

    // An interval of 0 counts as 1 ms; a stored rate that is no number restarts.
    lease.fps = std::numeric_limits<double>::quiet_NaN();
    note_accepted_frame(lease, 0, 2000, 2000);
    EXPECT_DOUBLE_EQ(lease.fps, 1000);
    note_accepted_frame(lease, 0, std::uint64_t{1} << 40, 3000);
    EXPECT_EQ(lease.latency_ms, 0xffffffffu);
}

TEST(RemoteViewMessages, BodiesFollowTheRecordRules) {
    VideoFrame frame{"l1", "t1", 2, 1'700'000'000'000, 640, 360, Bytes{0xff, 0xd8}};
    Bytes frame_fields = cat({str("l1"), str("t1"), hex("02 cf 00 00 01 8b cf e5 68 00 cd 02 80 cd 01 68")});
    Bytes proposal_head = cat({hex("84"), str("proposal_id"), str("p"), str("viewer_device_id"), str("v"),
                               str("target_device_id"), str("t"), str("started_at_ms")});
    std::vector<std::pair<const char*, Bytes>> ok = {
        {"frame as array, jpeg as bin", kind("VideoFrame", cat({hex("97"), frame_fields, hex("c4 02 ff d8")}))},
        {"frame by positions, key 7 skipped", kind("VideoFrame", cat({hex("88 00"), str("l1"), hex("01"), str("t1"),
                                                                      hex("02 02 03 cf 00 00 01 8b cf e5 68 "
                                                                          "00 04 cd 02 80 05 cd 01 68 06 92 "
                                                                          "cc ff cc d8 07 c3")}))},
        {"proposal time as int 64", kind("LeaseProposal", cat({proposal_head, hex("d3 00 00 00 00 00 00 00 09")}))},
    };
    for (const auto& [what, input] : ok) EXPECT_TRUE(decode_wire(input)) << what;
    EXPECT_EQ(decode_wire(ok[0].second).value(), WireMessage(frame));
    EXPECT_EQ(decode_wire(ok[1].second).value(), WireMessage(frame));

    std::vector<std::pair<const char*, Bytes>> refused = {
        {"width of 2^32",
         kind("VideoFrame", cat({hex("97"), str("l1"), str("t1"), hex("02 00 cf 00 00 00 01 00 00 00 00 00 90")}))},
        {"revocation without reason", kind("LeaseRevoked", cat({hex("81"), str("lease_id"), str("l1")}))},
        {"probe without probe_id", kind("VideoPathProbe", hex("80"))},
        {"probe as empty array", kind("VideoPathProbe", hex("90"))},
        {"negative proposal time", kind("LeaseProposal", cat({proposal_head, hex("d0 ff")}))},
    };
    for (const auto& [what, input] : refused) EXPECT_FALSE(decode_wire(input)) << what;
}

TEST(Heartbeat, PingReadsMissingTrailingFieldsAsEmpty) {
    Bytes sent = cat({str("sent_at_ms"), hex("05")});
    WireMessage bare = Ping{5, {}, std::nullopt};
    expect_reads<WireMessage>({
        {"only sent_at_ms", kind("Ping", cat({hex("81"), sent})), bare},
        {"nil flag", kind("Ping", cat({hex("82"), sent, str("sharing_paused"), hex("c0")})), bare},
        {"array of one", kind("Ping", hex("91 05")), bare},
        {"array of three", kind("Ping", hex("93 05 90 c2")), WireMessage(Ping{5, {}, false})},
        {"no sent_at_ms", kind("Ping", cat({hex("81"), str("displays"), hex("90")})), {}},
        {"empty array", kind("Ping", hex("90")), {}},
        {"array of four", kind("Ping", hex("94 05 90 c2 c2")), {}},
    });
}

TEST(Heartbeat, ProbeAnswerMustEchoThePing) {
    auto manual = std::make_shared<ManualTime>(WallTime(std::chrono::milliseconds(1'700'000'000'123)));
    Ping ping = make_ping(Clock(manual), {default_display()}, true);
    EXPECT_EQ(ping.sent_at_ms, 1'700'000'000'123u);
    manual->set_wall(WallTime(-5s));
    EXPECT_EQ(make_ping(Clock(manual), {}, std::nullopt).sent_at_ms, 0u);

    Pong pong = answer_ping(ping, {}, std::nullopt);
    EXPECT_EQ(pong, (Pong{ping.sent_at_ms, {}, std::nullopt}));
    EXPECT_EQ(read_pong(pong, ping, 1500us).value(), (Heartbeat{{}, 1, std::nullopt}));
    Pong paused = answer_ping(ping, {default_display()}, true);
    EXPECT_EQ(read_pong(paused, ping, 0ns).value(), (Heartbeat{{default_display()}, 0, true}));

    Pong late = pong;
    late.sent_at_ms += 1;
    for (const WireMessage& reply : std::vector<WireMessage>{late, ping, GroupSync{}}) {
        auto r = read_pong(reply, ping, 1ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "peer returned an unexpected heartbeat response");
    }
    EXPECT_EQ(saturated_latency_ms(std::chrono::hours(24 * 60)), 0xffffffffu);
    EXPECT_EQ(saturated_latency_ms(-3ms), 0u);
}
