#include "base/encoding.hpp"
#include "base/random.hpp"

#include <gtest/gtest.h>

using namespace corvane;

TEST(Encoding, Base64UrlRoundTripAndStrictReading) {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::string text = base64url_encode(key);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(base64url_decode(text), key);

    struct Case {
        std::string text;
        bool ok;
    };
    std::string last_nonzero = text;
    last_nonzero.back() = text.back() == 'B' ? 'C' : 'B';  // sets a trailing bit
    const Case cases[] = {
        {text + "=", false},            // padding
        {"ab+c", false},                // standard alphabet
        {"ab/c", false},
        {last_nonzero, false},          // non-zero trailing bits
        {"A", false},                   // impossible length
        {"", true},
        {"AA", true},
        {"AB", false},
    };
    for (const auto& c : cases) EXPECT_EQ(base64url_decode(c.text).has_value(), c.ok) << c.text;
}

TEST(Encoding, HexAndStandardBase64) {
    const Bytes b = {0x00, 0xab, 0xff};
    EXPECT_EQ(to_hex(b), "00abff");
    EXPECT_EQ(base64_encode(Bytes{'h', 'i'}), "aGk=");
    EXPECT_EQ(base64_encode(Bytes{'h', 'i', '!'}), "aGkh");
}

TEST(Encoding, UuidV4Shape) {
    std::string u = random_uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_TRUE(u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
}

#include "base/text.hpp"

TEST(Text, TrimAndCount) {
    EXPECT_EQ(trim_whitespace("  Desk  "), "Desk");
    EXPECT_EQ(trim_whitespace("\xe2\x80\x83 Desk\t\xc2\xa0"), "Desk");  // em space, no-break space
    EXPECT_EQ(trim_whitespace("   "), "");
    EXPECT_EQ(utf8_length("Caf\xc3\xa9"), 4u);
    EXPECT_EQ(first_characters("Caf\xc3\xa9s", 4), "Caf\xc3\xa9");
    EXPECT_EQ(first_characters("Desk", 48), "Desk");
    EXPECT_EQ(first_characters(std::string(1000, '\x80'), 48).size(), 192u) << "four bytes a character at most";
    EXPECT_FALSE(is_valid_utf8("\xc3("));
    EXPECT_EQ(unicode_lower("Desk \xc3\x89t\xc3\xa9"), "desk \xc3\xa9t\xc3\xa9");
}

TEST(Text, LowerCaseByTheUnicodeMapping) {
    struct Case {
        const char* text;
        const char* lower;
    };
    const Case cases[] = {
        {"Desk 2", "desk 2"},
        {"\xc7\x84", "\xc7\x86"},                  // DŽ, Latin Extended-B
        {"\xce\x86", "\xce\xac"},                  // Greek capital alpha with tonos
        {"\xd4\xb1", "\xd5\xa1"},                  // Armenian
        {"\xe1\xb2\x90", "\xe1\x83\x90"},          // Georgian Mtavruli
        {"\xe1\x8e\xa0", "\xea\xad\xb0"},          // Cherokee
        {"\xef\xbc\xa1", "\xef\xbd\x81"},          // fullwidth A
        {"\xe2\x85\xab", "\xe2\x85\xbb"},          // Roman numeral twelve
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret, beyond the basic plane
        {"\xe2\x84\xaa", "k"},                     // Kelvin sign
        {"\xe1\xba\x9e", "\xc3\x9f"},              // capital sharp s
        {"\xc4\xb0", "i\xcc\x87"},                 // dotted capital I: the full mapping adds a combining dot
        {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},  // a sigma at the end of a word is final
        {"A\xffZ", "a\xffz"},                                      // invalid bytes pass through
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}
