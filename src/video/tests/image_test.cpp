// Scaling and JPEG: the fixed-point resampler against the double-precision
// reference, JPEG strips joined into one picture, the banded frame encoding
// against the one-piece path, the sizes frames are sent at, and what a
// received frame must look like before it is shown.

#include "image/jpeg.hpp"
#include "video/bands.hpp"
#include "video/encode.hpp"
#include "video/resample.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace corvane::video {
namespace {

image::RgbaImage noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    image::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (auto& p : img.pixels) p = static_cast<std::uint8_t>(rng());
    return img;
}

// Hard black and white bars with a solid alpha: the filter's lobes
// overshoot at every edge and must clamp.
image::RgbaImage bars(std::uint32_t w, std::uint32_t h) {
    image::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &img.pixels[(std::size_t{y} * w + x) * 4];
            const std::uint8_t v = ((x / 3 + y / 5) % 2) ? 255 : 0;
            p[0] = v;
            p[1] = static_cast<std::uint8_t>(255 - v);
            p[2] = static_cast<std::uint8_t>(x * 7);
            p[3] = 255;
        }
    return img;
}

// Smooth colours, as a desktop's gradients and photos mostly are.
image::RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
    image::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &img.pixels[(std::size_t{y} * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(255.0 * x / w);
            p[1] = static_cast<std::uint8_t>(255.0 * y / h);
            p[2] = static_cast<std::uint8_t>(127 + 120 * std::sin(x / 40.0) * std::cos(y / 30.0));
            p[3] = 255;
        }
    return img;
}

int max_difference(const image::RgbaImage& a, const image::RgbaImage& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) worst = std::max(worst, std::abs(a.pixels[i] - b.pixels[i]));
    return worst;
}

// Over the three colour channels.
double psnr(const image::RgbaImage& a, const image::RgbaImage& b) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = double(a.pixels[i]) - double(b.pixels[i]);
        sum += d * d;
        ++n;
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / n));
}

TEST(CatmullRom, KernelShape) {
    EXPECT_DOUBLE_EQ(catmull_rom(0), 1);
    EXPECT_DOUBLE_EQ(catmull_rom(1), 0);
    EXPECT_DOUBLE_EQ(catmull_rom(2), 0);
    EXPECT_DOUBLE_EQ(catmull_rom(-0.5), 0.5625);
    EXPECT_DOUBLE_EQ(catmull_rom(1.5), -0.0625);
    // Integer-spaced samples of the kernel sum to 1 at any offset.
    for (double t : {0.0, 0.25, 0.5, 0.9})
        EXPECT_NEAR(catmull_rom(t - 1) + catmull_rom(t) + catmull_rom(t + 1) + catmull_rom(t - 2), 1, 1e-12);
}

TEST(CatmullRom, FixedPointStaysWithinOneLevelOfTheReference) {
    struct Case {
        std::uint32_t sw, sh, tw, th;
    };
    const Case cases[] = {
        {.sw = 960, .sh = 540, .tw = 480, .th = 270},  // the 4K-to-1080p ratio, smaller
        {.sw = 640, .sh = 400, .tw = 360, .th = 225},  // 2560x1600 at "balanced", smaller
        {.sw = 1000, .sh = 7, .tw = 999, .th = 7},     // almost 1:1
        {.sw = 3000, .sh = 1, .tw = 1120, .th = 1},    // one row
        {.sw = 384, .sh = 216, .tw = 112, .th = 63},   // the 4K-to-"fastest" ratio, 16 taps
        {.sw = 37, .sh = 23, .tw = 5, .th = 3},        // strong reduction
        {.sw = 9, .sh = 6, .tw = 20, .th = 13},        // enlargement
        {.sw = 3, .sh = 2, .tw = 1, .th = 1},          // fewer source pixels than taps
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " to " << c.tw << "x" << c.th);
        for (const auto& source : {noise(c.sw, c.sh, c.sw + c.th), bars(c.sw, c.sh)}) {
            CatmullRom r(c.sw, c.sh, c.tw, c.th);
            const auto fixed = r.resize(source);
            const auto reference = resize_catmull_rom_reference(source, c.tw, c.th);
            ASSERT_EQ(fixed.width, c.tw);
            ASSERT_EQ(fixed.height, c.th);
            ASSERT_EQ(fixed.pixels.size(), reference.pixels.size());
            EXPECT_LE(max_difference(fixed, reference), 1);
            // The same resampler gives the same bits again, and the plain
            // form the same bits as the SIMD one.
            EXPECT_EQ(r.resize(source), fixed);
            EXPECT_EQ(r.resize(source, true), fixed);
            // Rows filled in two pieces, as bands are, match rows filled at once.
            image::RgbaImage pieces{c.tw, c.th, Bytes(fixed.pixels.size())};
            const std::uint32_t middle = c.th / 2;
            r.resize_rows(image::view_of(source), pieces.pixels.data(), std::size_t{c.tw} * 4, middle, c.th);
            r.resize_rows(image::view_of(source), pieces.pixels.data(), std::size_t{c.tw} * 4, 0, middle, true);
            EXPECT_EQ(pieces, fixed);
        }
    }
}

TEST(CatmullRom, FlatPictureStaysFlat) {
    image::RgbaImage flat{50, 30, std::vector<std::uint8_t>(50 * 30 * 4, 200)};
    EXPECT_EQ(CatmullRom(50, 30, 17, 11).resize(flat).pixels, std::vector<std::uint8_t>(17 * 11 * 4, 200));
}

TEST(FrameBands, EveryBandRunsOnceWhileOthersShareThePool) {
    EXPECT_LE(band_helpers(), 3u);
    run_bands(0, [](std::size_t) { ADD_FAILURE() << "no band to run"; });
    // Callers on four threads at once: each sees its own bands, each once.
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&wrong, t] {
            for (int round = 0; round < 50; ++round) {
                const std::size_t count = 1 + static_cast<std::size_t>(t * 13 + round) % 40;
                std::vector<std::atomic<int>> runs(count);
                run_bands(count, [&](std::size_t k) {
                    if (k >= count) ++wrong;
                    else ++runs[k];
                });
                for (auto& r : runs) wrong += r.load() != 1;
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Strips as the frame encoder makes them, from a tightly packed picture.
std::vector<image::JpegBuffer> encode_strips(const image::RgbaImage& picture, std::uint32_t strip_rows, int quality) {
    std::vector<image::JpegBuffer> strips;
    for (std::uint32_t top = 0; top < picture.height; top += strip_rows) {
        image::PixelView v = image::view_of(picture);
        v.data = v.row(top);
        v.height = std::min(strip_rows, picture.height - top);
        strips.emplace_back();
        EXPECT_TRUE(image::encode_jpeg_into(v, quality, strips.back()));
    }
    return strips;
}

Result<Bytes> join(const std::vector<image::JpegBuffer>& strips, std::uint32_t w, std::uint32_t h, std::uint32_t rows) {
    std::vector<std::span<const std::uint8_t>> parts;
    for (const auto& s : strips) parts.push_back(s.bytes());
    return image::join_jpeg_strips(parts, w, h, rows);
}

TEST(JpegStrips, JoinedStripsDecodeToTheWholePicture) {
    struct Case {
        std::uint32_t w, h;
    };
    const Case cases[] = {
        {.w = 64, .h = 48},    // one strip
        {.w = 100, .h = 128},  // two full strips
        {.w = 17, .h = 65},    // the last strip one row high, width not a block multiple
        {.w = 40, .h = 600},   // ten strips: restart markers wrap after seven
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const auto picture = gradient(c.w, c.h);
        auto joined = join(encode_strips(picture, image::kJpegStripRows, 80), c.w, c.h, image::kJpegStripRows);
        ASSERT_TRUE(joined) << joined.error().full();
        EXPECT_TRUE(image::check_jpeg_frame(*joined, c.w, c.h));
        // Decoding stops at any warning, such as a restart marker out of turn.
        auto decoded = image::decode_jpeg(*joined, 1u << 24);
        ASSERT_TRUE(decoded) << decoded.error().full();
        auto whole = image::decode_jpeg(image::encode_jpeg(picture, 80).value(), 1u << 24);
        ASSERT_TRUE(whole);
        EXPECT_EQ(*decoded, *whole);
    }
}

TEST(JpegStrips, StripsThatDoNotFitAreRefused) {
    const auto picture = gradient(48, 150);
    auto strips = encode_strips(picture, 64, 80);
    auto other_quality = encode_strips(picture, 64, 60);
    std::vector<image::JpegBuffer> mixed;
    mixed.push_back(std::move(strips[0]));
    mixed.push_back(std::move(other_quality[1]));
    mixed.push_back(std::move(strips[2]));
    struct Case {
        const char* name;
        const std::vector<image::JpegBuffer>& strips;
        std::uint32_t w, h, rows;
    };
    const auto fresh = encode_strips(picture, 64, 80);
    const auto forty = encode_strips(picture, 40, 80);
    const Case cases[] = {
        {.name = "another quality in the middle", .strips = mixed, .w = 48, .h = 150, .rows = 64},
        {.name = "a strip too few", .strips = fresh, .w = 48, .h = 200, .rows = 64},
        {.name = "another width", .strips = fresh, .w = 50, .h = 150, .rows = 64},
        {.name = "strips off the block rows", .strips = forty, .w = 48, .h = 150, .rows = 40},
    };
    for (const auto& c : cases) {
        auto r = join(c.strips, c.w, c.h, c.rows);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), "JPEG strips do not fit together") << c.name;
    }
    ASSERT_TRUE(join(fresh, 48, 150, 64));
}

// The same picture as 32-bit pixels in another byte order, with padding at
// the end of each row.
struct Reordered {
    Bytes bytes;
    image::PixelView view;
};
Reordered as_bgrx(const image::RgbaImage& picture, std::size_t padding) {
    Reordered r;
    const std::size_t stride = std::size_t{picture.width} * 4 + padding;
    r.bytes.assign(stride * picture.height, 0xEE);
    for (std::uint32_t y = 0; y < picture.height; ++y)
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            const auto* p = &picture.pixels[(std::size_t{y} * picture.width + x) * 4];
            auto* q = &r.bytes[y * stride + std::size_t{x} * 4];
            q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = 0;
        }
    r.view = {r.bytes.data(), picture.width, picture.height, stride, image::PixelOrder::Bgrx};
    return r;
}

TEST(FrameEncoding, BandedFramesMatchTheOnePiecePath) {
    struct Case {
        std::uint32_t w, h;
        VideoQuality q;
    };
    const Case cases[] = {
        {.w = 2400, .h = 1350, .q = VideoQuality::Sharp},    // scaled, seventeen bands
        {.w = 1300, .h = 700, .q = VideoQuality::Fastest},   // scaled at the widest filter
        {.w = 1024, .h = 300, .q = VideoQuality::Balanced},  // not scaled
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const auto picture = noise(c.w, c.h, c.w);
        auto frame = encode_image(picture, c.q);
        ASSERT_TRUE(frame) << frame.error().full();
        const auto [w, h] = frame_size(c.w, c.h, c.q);
        ASSERT_EQ(std::make_pair(frame->width, frame->height), std::make_pair(w, h));
        const image::RgbaImage scaled = w == c.w ? picture : CatmullRom(c.w, c.h, w, h).resize(picture);
        auto one_piece = image::encode_jpeg(scaled, video_quality_profile(c.q).jpeg_quality);
        ASSERT_TRUE(one_piece);
        EXPECT_EQ(image::decode_jpeg(frame->jpeg, 1u << 24).value(), image::decode_jpeg(*one_piece, 1u << 24).value());
        // Read where it lies in another byte order: the same bytes out.
        const auto bgrx = as_bgrx(picture, 12);
        auto lent = encode_pixels(bgrx.view, c.q);
        ASSERT_TRUE(lent) << lent.error().full();
        EXPECT_EQ(lent->jpeg, frame->jpeg);
    }
}

TEST(FrameEncoding, BandsReadOnlyRowsThatHaveArrived) {
    const auto picture = noise(2000, 900, 3);
    const auto expected = encode_image(picture, VideoQuality::Sharp).value();
    // Rows arrive only when asked for; the rest hold rubbish until then.
    Bytes arriving(picture.pixels.size(), 0x5A);
    std::mutex m;
    std::uint32_t arrived = 0;
    auto ready = [&](std::uint32_t rows) {
        std::lock_guard lock(m);
        if (rows > picture.height) return false;
        for (; arrived < rows; ++arrived)
            std::memcpy(&arriving[std::size_t{arrived} * 8000], &picture.pixels[std::size_t{arrived} * 8000], 8000);
        return true;
    };
    const image::PixelView view{arriving.data(), 2000, 900, 8000, image::PixelOrder::Rgbx};
    auto frame = encode_pixels(view, VideoQuality::Sharp, ready);
    ASSERT_TRUE(frame) << frame.error().full();
    EXPECT_EQ(frame->jpeg, expected.jpeg);
    EXPECT_EQ(arrived, 900u);
    // Rows that never come fail the frame.
    auto cut = encode_pixels(view, VideoQuality::Sharp, [](std::uint32_t rows) { return rows <= 500; });
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "screen capture returned an invalid frame");
}

TEST(FrameEncoding, SizesPerQuality) {
    struct Case {
        std::uint32_t w, h;
        VideoQuality q;
        std::uint32_t ew, eh;
    };
    const Case cases[] = {
        {.w = 2560, .h = 1600, .q = VideoQuality::Balanced, .ew = 1440, .eh = 900},
        {.w = 2560, .h = 1600, .q = VideoQuality::Sharp, .ew = 1920, .eh = 1200},
        {.w = 1024, .h = 768, .q = VideoQuality::Fastest, .ew = 1024, .eh = 768},
        {.w = 3000, .h = 1, .q = VideoQuality::Fastest, .ew = 1120, .eh = 1},
        {.w = 3840, .h = 2160, .q = VideoQuality::Sharp, .ew = 1920, .eh = 1080},
        {.w = 1121, .h = 3, .q = VideoQuality::Fastest, .ew = 1120, .eh = 3},  // 2.997 rounds up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        EXPECT_EQ(frame_size(c.w, c.h, c.q), std::make_pair(c.ew, c.eh));
    }
    auto frame = encode_image(gradient(2560, 1600), VideoQuality::Balanced);
    ASSERT_TRUE(frame) << frame.error().full();
    EXPECT_EQ(frame->width, 1440u);
    EXPECT_EQ(frame->height, 900u);
    EXPECT_TRUE(image::check_jpeg_frame(frame->jpeg, 1440, 900));
}

TEST(FrameEncoding, SharpFrameMatchesTheScaledScreen) {
    const auto screen = gradient(2400, 1350);
    auto frame = encode_image(screen, VideoQuality::Sharp);
    ASSERT_TRUE(frame) << frame.error().full();
    auto decoded = image::decode_jpeg(frame->jpeg, 1u << 24);
    ASSERT_TRUE(decoded) << decoded.error().full();
    EXPECT_GT(psnr(*decoded, resize_catmull_rom_reference(screen, 1920, 1080)), 35.0);
    // Fastest spends fewer bytes on the same screen.
    auto fastest = encode_image(screen, VideoQuality::Fastest);
    ASSERT_TRUE(fastest);
    EXPECT_LT(fastest->jpeg.size(), frame->jpeg.size());
}

TEST(FrameEncoding, RawFrameNeedsAllItsBytes) {
    struct Case {
        std::size_t bytes;
        const char* outcome;
    };
    const Case cases[] = {
        {.bytes = 39'999, .outcome = "screen capture returned an invalid frame"},
        {.bytes = 40'000, .outcome = "ok"},
        {.bytes = 40'400, .outcome = "ok"},
        {.bytes = 0, .outcome = "screen capture returned an invalid frame"},
    };
    for (const auto& c : cases) {
        RawFrame raw{1, Bytes(c.bytes, 90), 100, 100};
        auto r = encode_raw_frame(std::move(raw), VideoQuality::Fastest);
        EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.outcome) << c.bytes;
        if (r) {
            EXPECT_EQ(std::make_pair(r->width, r->height), std::make_pair(100u, 100u));
        }
    }
    // A size whose byte count does not fit in 64 bits counts as too short.
    RawFrame huge{1, Bytes(16), 0xFFFF'FFFF, 0xFFFF'FFFF};
    EXPECT_FALSE(encode_raw_frame(std::move(huge), VideoQuality::Sharp));
    // Taller than a JPEG can be.
    RawFrame tall{1, Bytes(4 * 70'000, 9), 1, 70'000};
    auto refused = encode_raw_frame(std::move(tall), VideoQuality::Fastest);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "image could not be encoded as JPEG");
}

TEST(FrameEncoding, ReceivedFrameChecks) {
    auto good = image::encode_jpeg(gradient(64, 48), 80);
    ASSERT_TRUE(good);
    Bytes truncated(good->begin(), good->begin() + static_cast<std::ptrdiff_t>(good->size() / 2));
    Bytes padded(good->begin(), good->end() - 2);
    padded.insert(padded.end(), 64 * 1024, 0);
    padded.push_back(0xFF);
    padded.push_back(0xD9);
    struct Case {
        const char* name;
        Bytes jpeg;
        std::uint32_t w, h;
        const char* outcome;
    };
    const Case cases[] = {
        {.name = "whole", .jpeg = *good, .w = 64, .h = 48, .outcome = "ok"},
        {.name = "truncated", .jpeg = truncated, .w = 64, .h = 48, .outcome = "video frame is not a whole JPEG"},
        {.name = "empty", .jpeg = {}, .w = 64, .h = 48, .outcome = "video frame is not a whole JPEG"},
        {.name = "not a JPEG",
         .jpeg = Bytes{0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9},
         .w = 64,
         .h = 48,
         .outcome = "video frame is not a whole JPEG"},
        {.name = "claims another size",
         .jpeg = *good,
         .w = 1920,
         .h = 1080,
         .outcome = "video frame size does not match its picture"},
        {.name = "oversized",
         .jpeg = padded,
         .w = 64,
         .h = 48,
         .outcome = "video frame is larger than its picture allows"},
    };
    for (const auto& c : cases) {
        auto r = image::check_jpeg_frame(c.jpeg, c.w, c.h);
        EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.outcome) << c.name;
    }
    EXPECT_FALSE(image::decode_jpeg(truncated, 1u << 20));
    EXPECT_EQ(image::decode_jpeg(*good, 100).error().message(), "image is too large");
}

}  // namespace
}  // namespace corvane::video
