// The shared reader and writer rules, shown on a small record of every field kind.
#include "model/codec/codec.hpp"
#include "model/codec/releasing.hpp"
#include "model/records.hpp"
#include "model/tests/mp_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <cmath>

using namespace corvane;
using namespace corvane::codec;
using corvane::codec::testing::Mp;

namespace {

struct Sample {
    std::string name;
    std::uint16_t port = 0;
    double ratio = 0;
    std::optional<std::string> tag;
    Bytes bytes;
    Platform platform = Platform::Windows;
    std::uint32_t count = 0;
    friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace

template <>
struct corvane::codec::RecordInfo<Sample> {
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields = std::make_tuple(
        field("name", &Sample::name), field("port", &Sample::port), field("ratio", &Sample::ratio),
        optional_field("tag", &Sample::tag), field("bytes", &Sample::bytes), field("platform", &Sample::platform),
        default_field("count", &Sample::count));
};

namespace {

Sample sample() { return Sample{"desk", 8080, 0.5, "t", Bytes{1, 200}, Platform::Linux, 3}; }

// The sample's fields as key/value writers, so cases can reorder and rekey them.
void put_value(Mp& m, int index) {
    switch (index) {
        case 0: m.str("desk"); break;
        case 1: m.u(8080); break;
        case 2: m.f(0.5); break;
        case 3: m.str("t"); break;
        case 4: m.arr(2).u(1).u(200); break;
        case 5: m.str("linux"); break;
        case 6: m.u(3); break;
    }
}
constexpr std::string_view kNames[] = {"name", "port", "ratio", "tag", "bytes", "platform", "count"};

Result<Sample> read_mp(const Mp& m) { return from_msgpack<Sample>(m.out); }
std::string error_of(const Result<Sample>& r) { return r ? std::string("<ok>") : r.error().message(); }

}  // namespace

TEST(MsgpackRead, KeyedFormsReadTheSame) {
    Sample want = sample();
    Mp reversed;
    reversed.map(7);
    for (int i = 6; i >= 0; --i) {
        reversed.str(kNames[i]);
        put_value(reversed, i);
    }
    Mp bin_keys;
    bin_keys.map(7);
    for (int i = 0; i < 7; ++i) {
        bin_keys.bin(kNames[i]);
        put_value(bin_keys, i);
    }
    Mp index_keys;
    index_keys.map(7);
    for (int i = 0; i < 7; ++i) {
        index_keys.u(static_cast<std::uint64_t>(i));
        put_value(index_keys, i);
    }
    Mp extra;  // an unknown key whose value is a nested map of arrays, and an index past the fields
    extra.map(9).str("color").map(1).str("rgb").arr(2).arr(1).u(1).arr(0);
    for (int i = 0; i < 7; ++i) {
        extra.str(kNames[i]);
        put_value(extra, i);
    }
    extra.u(7).nil();
    Mp positional;
    positional.arr(7);
    for (int i = 0; i < 7; ++i) put_value(positional, i);

    for (const Mp* m : {&reversed, &bin_keys, &index_keys, &extra, &positional}) {
        auto r = read_mp(*m);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, want);
    }
    EXPECT_EQ(from_msgpack<Sample>(to_msgpack(want).value()).value(), want);
}

TEST(MsgpackRead, RefusalsCarryTheirMessages) {
    auto keyed = [](auto edit) {
        Mp m;
        m.map(7);
        for (int i = 0; i < 7; ++i) {
            if (!edit(m, i)) {
                m.str(kNames[i]);
                put_value(m, i);
            }
        }
        return m;
    };
    struct Case {
        const char* what;
        Mp input;
        std::string message;
    };
    Mp short_array;
    short_array.arr(3);
    for (int i = 0; i < 3; ++i) put_value(short_array, i);
    Mp very_short;
    very_short.arr(2);
    put_value(very_short, 0);
    put_value(very_short, 1);
    Mp long_array;
    long_array.arr(8);
    for (int i = 0; i < 7; ++i) put_value(long_array, i);
    long_array.u(9);
    Mp duplicate;
    duplicate.map(8);
    for (int i = 0; i < 7; ++i) {
        duplicate.str(kNames[i]);
        put_value(duplicate, i);
    }
    duplicate.str("port").u(8080);
    Mp missing;
    missing.map(2).str("ratio").f(1).str("count").u(1);

    Case cases[] = {
        {"signed-form key 0", keyed([](Mp& m, int i) { if (i) return false; m.raw({0xd0, 0x00}); put_value(m, 0); return true; }),
         "invalid type: integer `0`, expected field identifier"},
        {"nil key", keyed([](Mp& m, int i) { if (i) return false; m.nil(); put_value(m, 0); return true; }),
         "invalid type: unit value, expected field identifier"},
        {"short positional form, optional field included", short_array, "invalid length 3, expected struct Sample with 7 elements"},
        {"positional form short before an optional field", very_short, "invalid length 2, expected struct Sample with 7 elements"},
        {"long positional form", long_array, "array had incorrect length, expected 7"},
        {"duplicate key with equal value", duplicate, "duplicate field `port`"},
        {"first missing field in field order", missing, "missing field `name`"},
        {"required field as nil", keyed([](Mp& m, int i) { if (i != 0) return false; m.str("name").nil(); return true; }),
         "invalid type: unit value, expected a string"},
        {"u16 out of range", keyed([](Mp& m, int i) { if (i != 1) return false; m.str("port").raw({0xce, 0, 1, 0x11, 0x70}); return true; }),
         "invalid value: integer `70000`, expected u16"},
        {"u16 as float", keyed([](Mp& m, int i) { if (i != 1) return false; m.str("port").f(5.0); return true; }),
         "invalid type: floating point `5.0`, expected u16"},
        {"negative u16", keyed([](Mp& m, int i) { if (i != 1) return false; m.str("port").raw({0xff}); return true; }),
         "invalid value: integer `-1`, expected u16"},
        {"byte element 256", keyed([](Mp& m, int i) { if (i != 4) return false; m.str("bytes").arr(1).u(256); return true; }),
         "invalid value: integer `256`, expected u8"},
        {"text as bool", keyed([](Mp& m, int i) { if (i != 0) return false; m.str("name").raw({0xc3}); return true; }),
         "invalid type: boolean `true`, expected a string"},
        {"record as string", [] { Mp m; m.str("x"); return m; }(), "invalid type: string \"x\", expected struct Sample"},
        {"record as empty bin", [] { Mp m; m.bin(""); return m; }(), "invalid length 0, expected struct Sample with 7 elements"},
        {"record as bin", [] { Mp m; m.bin("ab"); return m; }(), "invalid type: integer `97`, expected a string"},
        {"platform with wrong case", keyed([](Mp& m, int i) { if (i != 5) return false; m.str("platform").str("MacOS"); return true; }),
         "unknown variant `MacOS`, expected one of `windows`, `macos`, `linux`, `unknown`"},
        {"platform index 4", keyed([](Mp& m, int i) { if (i != 5) return false; m.str("platform").u(4); return true; }),
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"platform map with data", keyed([](Mp& m, int i) { if (i != 5) return false; m.str("platform").map(1).str("macos").raw({0xc3}); return true; }),
         "invalid type: boolean `true`, expected unit variant"},
        {"platform as float", keyed([](Mp& m, int i) { if (i != 5) return false; m.str("platform").f(1); return true; }),
         "invalid type: floating point `1.0`, expected variant identifier"},
        {"text with invalid utf-8", keyed([](Mp& m, int i) { if (i != 0) return false; m.str("name").raw({0xa2, 0xc3, 0x28}); return true; }),
         "string found to be invalid utf8: invalid utf-8 sequence at byte 0"},
        {"truncated", [] { Mp m; m.map(7).str("name").raw({0xa5, 'd'}); return m; }(), "unexpected end of MessagePack input"},
        {"reserved marker", keyed([](Mp& m, int i) { if (i != 0) return false; m.str("name").raw({0xc1}); return true; }),
         "invalid MessagePack marker 0xc1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(read_mp(c.input)), c.message) << c.what;
}

TEST(MsgpackRead, LenientValueForms) {
    Mp m;
    m.map(7).str("name").bin("desk");
    m.str("port").raw({0xd0, 5});         // int 8 holding 5
    m.str("ratio").u(3);                  // integer for a float
    m.str("tag").nil();                   // explicit none
    m.str("bytes").bin(std::string(32, 'x'));  // bin for a byte vector
    m.str("platform").map(1).str("macos").nil();
    m.str("count").raw({0xca, 0x3f, 0x80, 0, 0});  // float 32 for a u32: refused below
    EXPECT_EQ(error_of(read_mp(m)), "invalid type: floating point `1.0`, expected u32");

    Mp ok;
    ok.map(6).str("name").bin("desk").str("port").raw({0xd0, 5}).str("ratio").u(3).str("tag").nil();
    ok.str("bytes").bin(std::string(32, 'x')).str("platform").u(1);
    auto r = read_mp(ok);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, "desk");
    EXPECT_EQ(r->port, 5);
    EXPECT_EQ(r->ratio, 3.0);
    EXPECT_FALSE(r->tag);
    EXPECT_EQ(r->bytes, Bytes(32, 'x'));
    EXPECT_EQ(r->platform, Platform::Macos);
    EXPECT_EQ(r->count, 0u);  // default when absent

    Mp without_tag;  // an optional key left out reads as none
    without_tag.map(5).str("name").str("a").str("port").u(1).str("ratio").f(1).str("bytes").arr(0).str("platform").str("unknown");
    EXPECT_FALSE(read_mp(without_tag).value().tag);

    Bytes as_array = to_msgpack(Bytes(32, 7)).value();
    Mp bin32;
    bin32.bin(std::string(32, 7));
    EXPECT_EQ(from_msgpack<Bytes>(as_array).value(), from_msgpack<Bytes>(bin32.out).value());
}

namespace {

// Fields that read a bin through the sequence path, each followed by more fields.
struct Packed {
    std::array<std::uint8_t, 2> id{};
    std::vector<std::uint16_t> ports;
    bool flag = false;
    std::uint32_t count = 0;
    friend bool operator==(const Packed&, const Packed&) = default;
};

}  // namespace

template <>
struct corvane::codec::RecordInfo<Packed> {
    static constexpr std::string_view name = "Packed";
    static constexpr auto fields =
        std::make_tuple(field("id", &Packed::id), field("ports", &Packed::ports), default_field("flag", &Packed::flag),
                        field("count", &Packed::count));
};

TEST(MsgpackRead, BinReadAsSequenceCountsOnceInItsParent) {
    struct Case {
        const char* what;
        Mp input;
        std::vector<Packed> want;
    };
    auto positional = [](Mp& m, std::string_view ports) { m.arr(4).bin("\x01\x02").bin(ports).raw({0xc3}).u(7); };
    Mp two_positional;
    two_positional.arr(2);
    positional(two_positional, "\x05");
    positional(two_positional, "");
    Mp keyed;  // the bins come before the last entries of the map
    keyed.arr(1).map(4).str("id").bin("\x01\x02").str("ports").bin("\x05").str("flag").raw({0xc3}).str("count").u(7);
    Mp keyed_pair;
    keyed_pair.arr(2);
    for (int i = 0; i < 2; ++i)
        keyed_pair.map(4).str("ports").bin("").str("id").bin("\x01\x02").str("count").u(7).str("flag").raw({0xc3});
    const Packed a{{1, 2}, {5}, true, 7}, b{{1, 2}, {}, true, 7};
    Case cases[] = {
        {"positional records, the second with an empty bin", two_positional, {a, b}},
        {"keyed record", keyed, {a}},
        {"two keyed records", keyed_pair, {b, b}},
    };
    for (const auto& c : cases) {
        auto r = from_msgpack<std::vector<Packed>>(c.input.out);
        if (r) EXPECT_EQ(*r, c.want) << c.what;
        else ADD_FAILURE() << c.what << ": " << r.error().message();
    }
}

TEST(MsgpackRead, NestingBudget) {
    // A record whose unknown key holds arrays nested so that `open` containers are open at once,
    // the record's own map included.
    auto nested = [](int open) {
        Mp m;
        m.map(1).str("skip");
        for (int i = 1; i < open; ++i) m.arr(1);
        m.out.back() = 0x90;  // the innermost array is empty
        return m;
    };
    Mp ok = nested(1023);
    auto r1 = from_msgpack<GroupPackage>(ok.out);
    EXPECT_EQ(r1.error().message(), "missing field `group`");  // read through the skipped value
    Mp deep = nested(1024);
    EXPECT_EQ(from_msgpack<GroupPackage>(deep.out).error().message(), "depth limit exceeded");

    // The map around an enumeration variant takes no level: a platform at the outermost level.
    Mp platform;
    platform.map(1).str("linux").nil().raw({0x01});  // bytes after the value are not examined
    EXPECT_EQ(from_msgpack<Platform>(platform.out).value(), Platform::Linux);
}

// A large copy's message is held in one buffer of about its size: grown as
// a vector grows, the keys after a 20 MB text doubled it, and for a moment
// the old buffer and the new one were held at once.
TEST(MsgpackWrite, ALargePartGrowsTheBufferOnceToItsSize) {
    struct Case {
        const char* what;
        std::function<void(MsgpackWriter&)> write;
        std::size_t large;
    };
    const std::string text(3'000'000, 'a');
    const Bytes image(3'000'000, 0xa5);
    const Case cases[] = {
        {"a text with keys after it",
         [&](MsgpackWriter& w) {
             w.begin_map(3);
             w.key("text");
             w.string(text);
             w.key("html");
             w.null();
             w.key("rtf");
             w.null();
         },
         text.size()},
        {"bytes with keys after them",
         [&](MsgpackWriter& w) {
             w.begin_map(2);
             w.key("png");
             w.byte_array(image);
             w.key("more");
             w.uinteger(7);
         },
         2 * image.size()},
    };
    for (const auto& c : cases) {
        Bytes out;
        MsgpackWriter w(out);
        c.write(w);
        EXPECT_GT(out.size(), c.large) << c.what;
        EXPECT_LE(out.capacity(), out.size() + 64 * 1024) << c.what;
    }
}

// A large copy's parts encoded as they are let go: the same message, and
// their pages handed back as it is written, so that an image and its message
// (half as large again) are never both held whole.
TEST(MsgpackWrite, APartLetGoAsItIsEncodedGivesTheSameBytesAndHandsItsPagesBack) {
    const auto let_go = [](auto value, const char* what) {
        const auto expected = to_msgpack(value).value();
        const std::span part(value);
        EXPECT_EQ(to_msgpack_releasing(std::move(value)).value(), expected) << what;
        // Kept: the pages at each step's two ends.
        const auto kept = static_cast<std::size_t>(std::ranges::count_if(part, [](auto c) { return c != 0; }));
        EXPECT_LT(kept, part.size() / 50) << what;
    };
    Bytes image(5'000'000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 131 + 7);
    let_go(image, "an image");
    let_go(std::string(3'000'000, 't'), "a text");
}

TEST(JsonRead, RulesAndMessages) {
    struct Case {
        std::string text;
        std::string message;  // empty: reads
    };
    const std::string good = R"({"name":"a","port":1,"ratio":2,"tag":null,"bytes":[1],"platform":"macos"})";
    const Case cases[] = {
        {good, ""},
        {good + "  \n\t\r", ""},
        {R"(["a",1,2.5,null,[],{"linux":null}])", ""},
        {R"({"name":"a","port":1,"ratio":2,"bytes":[1],"platform":"macos","name":"a"})",
         "duplicate field `name` at line 1 column 69"},
        {good + good, "trailing characters at line 1 column 73"},
        {R"(["a",1,2.5,null,[],"macos",1,2])", "trailing characters at line 1 column 29"},
        {R"(["a",1,2.5,null,[],"macos",1,])", "trailing comma at line 1 column 29"},
        {R"(["a",1,2.5,null,[]])", "invalid length 5, expected struct Sample with 7 elements at line 1 column 18"},
        {R"({"name":"a","port":1.0,"ratio":2,"bytes":[],"platform":"macos"})",
         "invalid type: floating point `1.0`, expected u16 at line 1 column 22"},
        {R"({"name":"a","port":1e0,"ratio":2,"bytes":[],"platform":"macos"})",
         "invalid type: floating point `1.0`, expected u16 at line 1 column 22"},
        {R"({"name":"a","port":1.5e-7,"ratio":2,"bytes":[],"platform":"macos"})",
         "invalid type: floating point `0.00000015`, expected u16 at line 1 column 25"},
        {R"({"name":"a","port":-1,"ratio":2,"bytes":[],"platform":"macos"})",
         "invalid value: integer `-1`, expected u16 at line 1 column 21"},
        {R"({"name":"a","port":1,"ratio":2,"bytes":[],"platform":"Macos"})",
         "unknown variant `Macos`, expected one of `windows`, `macos`, `linux`, `unknown` at line 1 column 60"},
        {R"({"name":"a","port":1,"ratio":2,"bytes":[],"platform":7})", "expected value at line 1 column 53"},
        {R"({"name":"a","port":1,"ratio":2,"bytes":[],"platform":{}})",
         "invalid type: map, expected enum Platform at line 1 column 54"},
        // Beyond a double's range: too large is refused, too small reads as zero.
        {R"({"name":"a","port":1,"ratio":1e400,"bytes":[],"platform":"macos"})",
         "number out of range at line 1 column 34"},
        {R"({"name":"a","port":1,"ratio":-1e400,"bytes":[],"platform":"macos"})",
         "number out of range at line 1 column 35"},
        {R"({"name":"a","port":1,"ratio":1e-400,"bytes":[],"platform":"macos"})", ""},
        {R"({"name":"\ud800","port":1})", "lone leading surrogate in hex escape at line 1 column 15"},
        {"{\"name\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {R"({"name":"a","port":1,)", "EOF while parsing a value at line 1 column 21"},
        {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
        {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = from_json<Sample>(c.text);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), c.message) << c.text;
        }
    }
    auto pair = from_json<Sample>(R"({"name":"\ud83d\ude00","port":1,"ratio":2,"bytes":[],"platform":"macos"})");
    EXPECT_EQ(pair.value().name, "\xf0\x9f\x98\x80");
}

TEST(JsonRead, NestingBudget) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(parse_json(nested(127)));
    EXPECT_EQ(parse_json(nested(128)).error().message(), "recursion limit exceeded at line 1 column 128");
    // Skipped values under unknown keys count as well.
    auto in_record = R"({"skip":)" + nested(126) + R"(,"name":"a","port":1,"ratio":2,"bytes":[],"platform":"macos"})";
    EXPECT_TRUE(from_json<Sample>(in_record));
    auto too_deep = R"({"skip":)" + nested(127) + "}";
    EXPECT_EQ(from_json<Sample>(too_deep).error().message(), "recursion limit exceeded at line 1 column 135");
}

TEST(JsonWrite, CompactIndentedAndEscaping) {
    Sample s{"a\x07/\xc3\xa9\"\\\n", 1, 2.0, std::nullopt, {}, Platform::Macos, 0};
    EXPECT_EQ(to_json(s),
              R"({"name":"a\u0007/)" "\xc3\xa9" R"(\"\\\n","port":1,"ratio":2.0,"tag":null,"bytes":[],"platform":"macos","count":0})");
    EXPECT_EQ(to_json(s, JsonStyle::Indented),
              "{\n  \"name\": \"a\\u0007/\xc3\xa9\\\"\\\\\\n\",\n  \"port\": 1,\n  \"ratio\": 2.0,\n  \"tag\": null,\n"
              "  \"bytes\": [],\n  \"platform\": \"macos\",\n  \"count\": 0\n}");
    for (auto style : {JsonStyle::Compact, JsonStyle::Indented}) EXPECT_EQ(from_json<Sample>(to_json(s, style)).value(), s);

    struct Float {
        double value;
        const char* text;
    };
    for (auto [v, text] : {Float{0.0, "0.0"}, Float{2.0, "2.0"}, Float{-0.5, "-0.5"}, Float{0.1, "0.1"},
                           Float{1e21, "1e21"}, Float{1.0 / 3, "0.3333333333333333"}, Float{NAN, "null"}})
        EXPECT_EQ(format_double(v), text);
    // Shortest digits; fixed notation from 1e-5 up to below 1e16, else an exponent without "+" or padding.
    for (auto [v, text] : {Float{1e-7, "1e-7"}, Float{-2.5e-7, "-2.5e-7"}, Float{1e-6, "1e-6"}, Float{1e-5, "0.00001"},
                           Float{0.0001, "0.0001"}, Float{1.25e-5, "0.0000125"}, Float{100000.0, "100000.0"},
                           Float{1e15, "1000000000000000.0"}, Float{1e16, "1e16"}, Float{1.5e300, "1.5e300"},
                           Float{123456.789, "123456.789"}, Float{-0.0, "-0.0"}, Float{5e-324, "5e-324"},
                           Float{1.7976931348623157e308, "1.7976931348623157e308"}, Float{-INFINITY, "null"}})
        EXPECT_EQ(format_double(v), text);
    // Every text reads back to the same double.
    std::uint64_t bits = 0x9e3779b97f4a7c15;
    for (int i = 0; i < 20000; ++i) {
        bits = bits * 6364136223846793005 + 1442695040888963407;
        double v = std::bit_cast<double>(bits);
        if (!std::isfinite(v)) continue;
        std::string text = format_double(v);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(from_json<double>(text).value()), bits) << text;
    }
}

TEST(JsonTree, ReadsLikeTextWithoutPlaces) {
    auto tree = parse_json(R"({"port":1,"name":"x","name":"a","ratio":2,"bytes":[1],"platform":{"linux":null}})").value();
    auto r = from_json_value<Sample>(tree);  // the later duplicate wins in a tree
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, "a");
    EXPECT_EQ(r->platform, Platform::Linux);
    EXPECT_EQ(from_json_value<Sample>(to_json_value(sample())).value(), sample());

    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"(["a",1,2,null,[],"macos",1,9])", "invalid length 8, expected fewer elements in array"},
        {R"(["a",1])", "invalid length 2, expected struct Sample with 7 elements"},
        {R"({"name":"a","port":1,"ratio":2,"bytes":[],"platform":5})", "invalid type: integer `5`, expected string or map"},
        {R"({"name":"a","port":1,"ratio":2,"bytes":[],"platform":{"linux":null,"macos":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"name":"a","port":1.5,"ratio":2,"bytes":[],"platform":"macos"})", "invalid type: floating point `1.5`, expected u16"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_json_value<Sample>(parse_json(c.text).value()).error().message(), c.message) << c.text;
}
