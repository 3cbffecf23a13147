// The PNG codec: pictures come back exactly, and bad or hostile files are
// refused before pixel memory is taken.

#include "image/png.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace corvane::image {
namespace {

RgbaImage png_picture() {
    RgbaImage img{7, 5, {}};
    for (std::size_t i = 0; i < img.byte_count(); ++i) img.pixels.push_back(static_cast<std::uint8_t>(i * 37));
    return img;
}

// A copy of a PNG whose header claims another size (checksum fixed up).
Bytes with_size(Bytes png, std::uint32_t w, std::uint32_t h) {
    // Signature (8), length (4), "IHDR" (4), then width and height.
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
        png[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    }
    const uLong crc = crc32(0, png.data() + 12, 17);
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return png;
}

TEST(Png, RoundTripIsExact) {
    auto png = encode_png(png_picture());
    ASSERT_TRUE(png) << png.error().full();
    auto back = decode_png(*png);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, png_picture());
    EXPECT_TRUE(check_png(*png));
}

TEST(Png, BadInputIsRefused) {
    const Bytes good = encode_png(png_picture()).value();
    struct Case {
        const char* name;
        Bytes png;
        const char* error;
    };
    const Case cases[] = {
        {.name = "empty", .png = {}, .error = "image is not a readable PNG"},
        {.name = "not a PNG", .png = Bytes{'G', 'I', 'F', '8', '9', 'a'}, .error = "image is not a readable PNG"},
        {.name = "truncated",
         .png = Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() - 20)),
         .error = "image is not a readable PNG"},
        {.name = "header only", .png = Bytes(good.begin(), good.begin() + 33), .error = "image is not a readable PNG"},
        {.name = "claims 20000 wide", .png = with_size(good, 20'000, 5), .error = "image is too large"},
        {.name = "claims 10000 x 10000", .png = with_size(good, 10'000, 10'000), .error = "image is too large"},
        {.name = "claims more rows than it has",
         .png = with_size(good, 7, 500),
         .error = "image is not a readable PNG"},
    };
    for (const auto& c : cases) {
        auto r = decode_png(c.png);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        // Checked without its pixels, the same verdict.
        auto checked = check_png(c.png);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().message(), c.error) << c.name;
    }
    RgbaImage inconsistent{4, 4, Bytes(10)};
    EXPECT_FALSE(encode_png(inconsistent));
}

}  // namespace
}  // namespace corvane::image
