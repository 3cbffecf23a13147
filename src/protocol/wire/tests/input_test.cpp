#include "protocol/wire/message.hpp"
#include "protocol/wire/realtime.hpp"
#include "protocol/wire/remote_input.hpp"
#include "protocol/wire/vocabulary.hpp"

#include "protocol/wire/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace corvane;
using namespace corvane::protocol;
using namespace corvane::wire_test;

namespace {

SessionId session(std::uint8_t tag) {
    SessionId s{};
    s.fill(tag);
    return s;
}

}  // namespace

TEST(Vocabulary, NamesFollowTheWireOrder) {
    struct Named {
        std::size_t index;
        std::string_view name;
    };
    for (const Named& n : std::vector<Named>{{0, "Alt"},
                                             {24, "MetaLeft"},
                                             {35, "PrintScreen"},
                                             {43, "Num4"},
                                             {64, "KeyA"},
                                             {73, "SemiColon"},
                                             {76, "IntlBackslash"},
                                             {93, "Kp0"},
                                             {103, "KpDelete"},
                                             {104, "Function"},
                                             {105, "Unknown"}})
        EXPECT_EQ(kKeyNames[n.index], n.name) << n.index;
    EXPECT_EQ(kButtonNames, (std::array<std::string_view, 4>{"Left", "Right", "Middle", "Unknown"}));

    for (std::size_t i = 0; i < 105; ++i) {
        Key k = static_cast<KeyName>(i);
        Bytes bytes = codec::to_msgpack(k).value();
        EXPECT_EQ(bytes, str(kKeyNames[i]));
        EXPECT_EQ(codec::from_msgpack<Key>(bytes).value(), k) << kKeyNames[i];
    }
}

TEST(Vocabulary, UnknownIsAOneEntryMapWithTheShortestCode) {
    EXPECT_EQ(codec::to_msgpack(Key(KeyName::KpDelete)).value(), hex("a8 4b 70 44 65 6c 65 74 65"));
    EXPECT_EQ(codec::to_msgpack(Key::unknown(7)).value(), cat({hex("81"), str("Unknown"), hex("07")}));
    EXPECT_EQ(codec::to_msgpack(Key::unknown(0x43560001)).value(),
              cat({hex("81"), str("Unknown"), hex("ce 43 56 00 01")}));
    EXPECT_EQ(codec::to_msgpack(Button::unknown(200)).value(), cat({hex("81"), str("Unknown"), hex("cc c8")}));
    EXPECT_NE(Key::unknown(1), Key::unknown(2));
}

TEST(Vocabulary, KeyReaderAcceptsNamesIndexesAndOneEntryMaps) {
    expect_reads<Key>({
        {"name", str("Escape"), Key(KeyName::Escape)},
        {"name as bin", bin("Escape"), Key(KeyName::Escape)},
        {"index 104", hex("68"), Key(KeyName::Function)},
        {"index as uint 64", hex("cf 00 00 00 00 00 00 00 40"), Key(KeyName::KeyA)},
        {"map of name to nil", cat({hex("81"), str("Alt"), hex("c0")}), Key(KeyName::Alt)},
        {"map of index to nil", cat({hex("81 68 c0")}), Key(KeyName::Function)},
        {"Unknown by index", hex("81 69 07"), Key::unknown(7)},
        {"Unknown with a 32-bit code", cat({hex("81"), str("Unknown"), hex("ce ff ff ff ff")}),
         Key::unknown(0xffffffff)},
        {"Unknown with a 33-bit code", cat({hex("81"), str("Unknown"), hex("cf 00 00 00 01 00 00 00 00")}), {}},
        {"Unknown with nil", cat({hex("81"), str("Unknown"), hex("c0")}), {}},
        {"Unknown alone", str("Unknown"), {}},
        {"index 105 alone", hex("69"), {}},
        {"index 106", hex("6a"), {}},
        {"named key with a value", cat({hex("81"), str("Alt"), hex("00")}), {}},
        {"lower-case name", str("alt"), {}},
        {"int 8 holding 0", hex("d0 00"), {}},
        {"two entries", cat({hex("82"), str("Alt"), hex("c0"), str("Tab"), hex("c0")}), {}},
        {"float", hex("cb 00 00 00 00 00 00 00 00"), {}},
        {"nil", hex("c0"), {}},
        {"array", hex("91 00"), {}},
    });
}

TEST(Vocabulary, ButtonReaderKeepsNumbersWithinEightBits) {
    expect_reads<Button>({
        {"name", str("Middle"), Button(ButtonName::Middle)},
        {"index 2", hex("02"), Button(ButtonName::Middle)},
        {"Unknown 255", cat({hex("81"), str("Unknown"), hex("cc ff")}), Button::unknown(255)},
        {"Unknown 256", cat({hex("81"), str("Unknown"), hex("cd 01 00")}), {}},
        {"index 3 alone", hex("03"), {}},
        {"index 4", hex("04"), {}},
        {"key name", str("Alt"), {}},
    });
}

TEST(RemoteInput, WritesTheDocumentedBytes) {
    struct Example {
        RemoteInput input;
        const char* bytes;
    };
    for (const Example& e : std::vector<Example>{
             {PointerInput{0.5, 0.25},
              "81 a7 50 6f 69 6e 74 65 72 82 a1 78 cb 3f e0 00 00 00 00 00 00 a1 79 cb 3f d0 00 00 00 00 00 00"},
             {WheelInput{0, -120}, "81 a5 57 68 65 65 6c 82 a7 64 65 6c 74 61 5f 78 00 a7 64 65 6c 74 61 5f 79 d0 88"},
             {KeyInput{KeyName::KeyA, true}, "81 a3 4b 65 79 82 a3 6b 65 79 a4 4b 65 79 41 a4 64 6f 77 6e c3"},
             {ButtonInput{Button::unknown(4), false},
              "81 a6 42 75 74 74 6f 6e 82 a6 62 75 74 74 6f 6e 81 a7 55 6e 6b 6e 6f 77 6e 04 a4 64 6f 77 6e c2"},
             {ScreenshotSelection{}, "b3 53 63 72 65 65 6e 73 68 6f 74 53 65 6c 65 63 74 69 6f 6e"},
         }) {
        EXPECT_EQ(to_hex_spaced(codec::to_msgpack(e.input).value()), e.bytes);
        EXPECT_EQ(codec::from_msgpack<RemoteInput>(hex(e.bytes)).value(), e.input) << e.bytes;
    }
}

TEST(RemoteInput, ReaderTakesVariantsByNameOrIndexAndBodiesInEveryRecordForm) {
    Bytes x = str("x"), y = str("y"), half = hex("cb 3f e0 00 00 00 00 00 00");
    Bytes wheel_body = cat({hex("82"), str("delta_x"), hex("01"), str("delta_y"), hex("fd")});
    expect_reads<RemoteInput>({
        {"ScreenshotSelection by name", str("ScreenshotSelection"), ScreenshotSelection{}},
        {"ScreenshotSelection by index", hex("04"), ScreenshotSelection{}},
        {"ScreenshotSelection map to nil", kind("ScreenshotSelection", hex("c0")), ScreenshotSelection{}},
        {"ScreenshotSelection map to 0", kind("ScreenshotSelection", hex("00")), {}},
        {"bare Pointer", str("Pointer"), {}},
        {"lower-case pointer", kind("pointer", cat({hex("92"), half, half})), {}},
        {"Wheel by index 2", cat({hex("81 02"), wheel_body}), WheelInput{1, -3}},
        {"index 5", cat({hex("81 05"), wheel_body}), {}},
        {"Pointer body as array", kind("Pointer", cat({hex("92"), half, hex("cb 3f d0 00 00 00 00 00 00")})),
         PointerInput{0.5, 0.25}},
        {"Pointer with an extra key", kind("Pointer", cat({hex("83"), x, half, y, half, str("z"), hex("c3")})),
         PointerInput{0.5, 0.5}},
        {"Pointer with integers", kind("Pointer", cat({hex("82"), x, hex("01"), y, hex("ff")})), PointerInput{1, -1}},
        {"Pointer without y", kind("Pointer", cat({hex("81"), x, half})), {}},
        {"Pointer body as bin", kind("Pointer", hex("c4 02 00 01")), PointerInput{0, 1}},
        {"Pointer body of three", kind("Pointer", cat({hex("93"), half, half, half})), {}},
        {"Button body as bin", kind("Button", hex("c4 02 00 01")), {}},
        {"down that is not a boolean",
         kind("Key", cat({hex("82"), str("key"), str("Tab"), str("down"), hex("01")})),
         {}},
        {"delta as float", kind("Wheel", cat({hex("92 00"), half})), {}},
        {"delta above the signed 64-bit range", kind("Wheel", hex("92 00 cf 80 00 00 00 00 00 00 00")), {}},
        {"smallest delta", kind("Wheel", hex("92 00 d3 80 00 00 00 00 00 00 00")),
         WheelInput{0, std::numeric_limits<std::int64_t>::min()}},
    });
}

TEST(Realtime, CursorPayloadIsTheDocumentedBytes) {
    DatagramPayload p{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
                      300,
                      CursorEvent{"lease-1", 0.5, 0.25, true}};
    Bytes expected = cat({hex("83"), str("session_id"),
                          hex("dc 00 10 00 11 22 33 44 55 66 77 cc 88 cc 99 cc aa cc bb cc cc cc dd cc ee cc ff"),
                          str("sequence"), hex("cd 01 2c"), str("event"), hex("81"), str("Cursor"), hex("84"),
                          str("lease_id"), str("lease-1"), str("x"), hex("cb 3f e0 00 00 00 00 00 00"), str("y"),
                          hex("cb 3f d0 00 00 00 00 00 00"), str("visible"), hex("c3")});
    ASSERT_EQ(expected.size(), 114u);
    EXPECT_EQ(codec::to_msgpack(p).value(), expected);
    EXPECT_EQ(encode_wire(Realtime{p}).value(), kind("Realtime", expected));
    EXPECT_EQ(decode_wire(kind("Realtime", expected)).value(), WireMessage(Realtime{p}));
}

TEST(Realtime, PayloadReaderRules) {
    Bytes sid = cat({hex("dc 00 10"), Bytes(16, 0x07)});
    Bytes cursor_fields = cat({str("lease_id"), str("l"), str("x"), hex("00"), str("y"), hex("01")});
    auto payload = [&](const Bytes& session, const Bytes& event) {
        return cat({hex("83"), str("session_id"), session, str("sequence"), hex("05"), str("event"), event});
    };
    Bytes cursor = kind("Cursor", cat({hex("84"), cursor_fields, str("visible"), hex("c2")}));
    DatagramPayload expected{session(7), 5, CursorEvent{"l", 0, 1, false}};
    expect_reads<DatagramPayload>({
        {"map", payload(sid, cursor), expected},
        {"session id as 16-byte bin", payload(cat({hex("c4 10"), Bytes(16, 0x07)}), cursor), expected},
        {"session id as bin of 15", payload(cat({hex("c4 0f"), Bytes(15, 0x07)}), cursor), {}},
        {"session id as bin of 17", payload(cat({hex("c4 11"), Bytes(17, 0x07)}), cursor), {}},
        {"session id of 15 elements", payload(cat({hex("9f"), Bytes(15, 0x07)}), cursor), {}},
        {"session id element above 255", payload(cat({hex("dc 00 10 cd 01 00"), Bytes(15, 0x07)}), cursor), {}},
        {"Cursor by index", payload(sid, cat({hex("81 01 84"), cursor_fields, str("visible"), hex("c2")})), expected},
        {"Cursor with an extra key",
         payload(sid, kind("Cursor", cat({hex("85"), cursor_fields, str("visible"), hex("c2"), str("w"), hex("c3")}))),
         expected},
        {"Cursor without visible", payload(sid, kind("Cursor", cat({hex("83"), cursor_fields}))), {}},
        {"Cursor as bin", payload(sid, kind("Cursor", hex("c4 04 00 00 00 00"))), {}},
        {"event index 2", payload(sid, cat({hex("81 02 84"), cursor_fields, str("visible"), hex("c2")})), {}},
        {"bare Input", payload(sid, str("Input")), {}},
        {"Input of a key", payload(sid, kind("Input", kind("Key", cat({hex("92"), str("Tab"), hex("c3")})))),
         DatagramPayload{session(7), 5, InputEvent{KeyInput{KeyName::Tab, true}}}},
        {"array of three", cat({hex("93"), sid, hex("05"), cursor}), expected},
        {"array of two", cat({hex("92"), sid, hex("05")}), {}},
        {"negative sequence", cat({hex("93"), sid, hex("ff"), cursor}), {}},
        {"payload as bin", hex("c4 03 00 01 02"), {}},
    });
    EXPECT_FALSE(decode_wire(str("Realtime")));
}

TEST(ReplayGuard, AcceptsOnlyRisingSequencesPerSession) {
    RealtimeSequences guard;
    std::vector<bool> passed;
    for (std::uint64_t seq : {5, 6, 6, 4, 7}) passed.push_back(guard.accept("aa", session(1), seq));
    EXPECT_EQ(passed, (std::vector<bool>{true, true, false, false, true}));

    EXPECT_TRUE(guard.accept("aa", session(2), 0));  // a new session passes whatever its number
    EXPECT_FALSE(guard.accept("aa", session(2), 0));

    // The same session from another sender has its own list.
    EXPECT_TRUE(guard.accept("bb", session(1), 5));
    EXPECT_TRUE(guard.accept("bb", session(1), 6));
    EXPECT_FALSE(guard.accept("aa", session(1), 7));
}

TEST(ReplayGuard, KeepsEightSessionsAndForgetsTheOneIdleLongest) {
    RealtimeSequences guard;
    for (std::uint8_t s = 0; s < 9; ++s) EXPECT_TRUE(guard.accept("aa", session(s), 10)) << int(s);
    // Session 0 was dropped by the ninth, so its old number passes again and
    // this drops session 1, now the oldest.
    EXPECT_TRUE(guard.accept("aa", session(0), 10));
    EXPECT_TRUE(guard.accept("aa", session(1), 10));
    for (std::uint8_t s = 3; s < 9; ++s) EXPECT_FALSE(guard.accept("aa", session(s), 10)) << int(s);

    // A refreshed session moves to the newest end: with sessions 0 to 7 held
    // and 0 refreshed, a new session drops 1, not 0.
    RealtimeSequences other;
    for (std::uint8_t s = 0; s < 8; ++s) other.accept("aa", session(s), 10);
    EXPECT_TRUE(other.accept("aa", session(0), 11));
    EXPECT_TRUE(other.accept("aa", session(8), 1));
    EXPECT_FALSE(other.accept("aa", session(0), 11));
    EXPECT_TRUE(other.accept("aa", session(1), 10));
}
