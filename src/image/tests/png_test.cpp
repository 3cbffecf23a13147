// The PNG codec: pictures come back exactly, bad or hostile files are
// refused before pixel memory is taken, and the row-at-a-time check answers
// as decoding does without holding the pixels.

#include "image/png.hpp"
#include "image/tests/crafted_png.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace corvane::image {
namespace {

RgbaImage png_picture() {
    RgbaImage img{7, 5, {}};
    for (std::size_t i = 0; i < img.byte_count(); ++i) img.pixels.push_back(static_cast<std::uint8_t>(i * 37));
    return img;
}

using testing::claiming_size;

TEST(Png, RoundTripIsExact) {
    auto png = encode_png(png_picture());
    ASSERT_TRUE(png) << png.error().full();
    auto back = decode_png(*png);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, png_picture());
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
        {.name = "claims 20000 wide", .png = claiming_size(good, 20'000, 5), .error = "image is too large"},
        {.name = "claims 10000 x 10000", .png = claiming_size(good, 10'000, 10'000), .error = "image is too large"},
        {.name = "claims more rows than it has",
         .png = claiming_size(good, 7, 500),
         .error = "image is not a readable PNG"},
    };
    for (const auto& c : cases) {
        auto r = decode_png(c.png);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        auto checked = check_png(c.png);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().message(), c.error) << c.name;
    }
    RgbaImage inconsistent{4, 4, Bytes(10)};
    EXPECT_FALSE(encode_png(inconsistent));
}

// What decodes passes the check, and the header tells what reading it costs:
// its rows' bytes, a filter byte each.
TEST(Png, TheCheckPassesWhatDecodesAndTellsItsCost) {
    using testing::Flat;
    struct Case {
        const char* name;
        Bytes png;
        std::uint64_t data_bytes;
    };
    const Case cases[] = {
        {"RGBA 7x5", encode_png(png_picture()).value(), 5 * (1 + 7 * 4)},
        {"1-bit grey", testing::flat_png({.width = 17, .height = 3, .bit_depth = 1, .colour_type = 0}), 3 * (1 + 3)},
        {"16-bit RGB", testing::flat_png({.width = 5, .height = 2, .bit_depth = 16, .colour_type = 2}), 2 * (1 + 30)},
        {"palette, interlaced",
         testing::flat_png({.width = 9, .height = 9, .bit_depth = 4, .colour_type = 3, .interlaced = true}),
         9 * (1 + 5)},
        {"grey and alpha, interlaced",
         testing::flat_png({.width = 33, .height = 1, .bit_depth = 8, .colour_type = 4, .interlaced = true}),
         1 * (1 + 66)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(decode_png(c.png)) << decode_png(c.png).error().full();
        auto checked = check_png(c.png);
        ASSERT_TRUE(checked) << checked.error().full();
        EXPECT_EQ(checked->data_bytes, c.data_bytes);
        auto header = read_png_header(c.png);
        ASSERT_TRUE(header) << header.error().full();
        EXPECT_EQ(header->data_bytes, c.data_bytes);
    }
}

// An 8 KB PNG of 8192x8192 1-bit pixels decodes to 256 MiB; the check
// reads it through without taking more than a few rows' worth.
TEST(Png, TheCheckOfASmallFileClaimingAHugePictureHoldsNoPixels) {
    const Bytes bomb = testing::flat_png({.width = 8192, .height = 8192, .bit_depth = 1, .colour_type = 0});
    ASSERT_LT(bomb.size(), 16'000u);
    Result<PngHeader> checked = fail("not run");
    const double growth = testing::peak_growth_mb([&] { checked = check_png(bomb); });
    ASSERT_TRUE(checked) << checked.error().full();
    EXPECT_EQ(checked->width, 8192u);
    EXPECT_LT(growth, 16) << "MB held while checking";
}

}  // namespace
}  // namespace corvane::image
