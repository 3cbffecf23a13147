#include "video/encode.hpp"

#include "image/jpeg.hpp"
#include "video/bands.hpp"
#include "video/resample.hpp"

#include <cmath>
#include <memory>
#include <mutex>

namespace corvane::video {

namespace {

constexpr const char* kInvalidFrame = "screen capture returned an invalid frame";

// What a frame's encoding keeps for the next: a stream sends the same sizes
// frame after frame.
struct Scratch {
    std::unique_ptr<CatmullRom> resampler;
    std::vector<std::uint8_t> scaled;  // the scaled picture, tightly packed
    std::vector<image::JpegBuffer> strips;
};

// Encodings seldom overlap (one-shot captures never do): the one that finds
// the kept scratch taken makes its own.
std::mutex kept_mutex;
Scratch kept;

const CatmullRom& resampler(Scratch& s, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw, std::uint32_t th) {
    auto& r = s.resampler;
    if (!r || r->source_width() != sw || r->source_height() != sh || r->target_width() != tw ||
        r->target_height() != th)
        r = std::make_unique<CatmullRom>(sw, sh, tw, th);
    return *r;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> frame_size(std::uint32_t width, std::uint32_t height, VideoQuality quality) {
    const std::uint32_t m = video_quality_profile(quality).max_width;
    if (width <= m) return {width, height};
    const double h = std::round(static_cast<double>(height) * m / width);
    return {m, std::max<std::uint32_t>(static_cast<std::uint32_t>(h), 1)};
}

Result<EncodedFrame> encode_pixels(const image::PixelView& pixels, VideoQuality quality, const RowsReady& ready) {
    if (pixels.data == nullptr || pixels.width == 0 || pixels.height == 0 ||
        pixels.stride < std::size_t{pixels.width} * 4)
        return fail(kInvalidFrame);
    const auto [w, h] = frame_size(pixels.width, pixels.height, quality);
    TRY_STATUS(image::check_jpeg_size(w, h));  // before any memory is set aside for it
    const int jpeg_quality = video_quality_profile(quality).jpeg_quality;
    std::unique_lock lock(kept_mutex, std::try_to_lock);
    Scratch own;
    Scratch& s = lock.owns_lock() ? kept : own;

    const bool scale = w != pixels.width || h != pixels.height;
    const CatmullRom* r = nullptr;
    const std::size_t scaled_stride = std::size_t{w} * 4;
    if (scale) {
        r = &resampler(s, pixels.width, pixels.height, w, h);
        if (s.scaled.size() < scaled_stride * h) s.scaled.resize(scaled_stride * h);
    }
    const std::uint32_t strip_rows = image::kJpegStripRows;
    const std::size_t count = (std::size_t{h} + strip_rows - 1) / strip_rows;
    if (s.strips.size() < count) s.strips.resize(count);
    std::vector<Status> results(count);
    // Each band scales its rows and encodes them while they are still in cache.
    run_bands(count, [&](std::size_t k) {
        const auto top = static_cast<std::uint32_t>(k * strip_rows);
        const std::uint32_t bottom = std::min(h, top + strip_rows);
        if (ready && !ready(scale ? r->source_rows_for(bottom) : bottom)) {
            results[k] = fail(kInvalidFrame);
            return;
        }
        image::PixelView strip{pixels.row(top), w, bottom - top, pixels.stride, pixels.order};
        if (scale) {
            r->resize_rows(pixels, s.scaled.data(), scaled_stride, top, bottom);
            strip.data = s.scaled.data() + top * scaled_stride;
            strip.stride = scaled_stride;
        }
        results[k] = image::encode_jpeg_into(strip, jpeg_quality, s.strips[k]);
    });
    for (auto& result : results)
        if (!result) return unexpected(std::move(result).error());

    std::vector<std::span<const std::uint8_t>> parts;
    parts.reserve(count);
    for (std::size_t k = 0; k < count; ++k) parts.push_back(s.strips[k].bytes());
    auto jpeg = image::join_jpeg_strips(parts, w, h, strip_rows);
    if (!jpeg) {
        // An encoder set up unlike the usual (its own restart markers or
        // tables, a progressive scan) makes strips that do not join: encode whole.
        const image::PixelView whole =
            scale ? image::PixelView{s.scaled.data(), w, h, scaled_stride, pixels.order} : pixels;
        TRY_STATUS(image::encode_jpeg_into(whole, jpeg_quality, s.strips[0]));
        jpeg = Bytes(s.strips[0].bytes().begin(), s.strips[0].bytes().end());
    }
    return EncodedFrame{w, h, std::move(*jpeg)};
}

Result<EncodedFrame> encode_image(const image::RgbaImage& image, VideoQuality quality) {
    if (image.pixels.size() != image.byte_count()) return fail(kInvalidFrame);
    return encode_pixels(image::view_of(image), quality);
}

Result<EncodedFrame> encode_raw_frame(RawFrame frame, VideoQuality quality) {
    // width x height always fits in 64 bits; the 4 bytes per pixel may not.
    const std::uint64_t pixels = std::uint64_t{frame.width} * frame.height;
    if (pixels == 0 || pixels > frame.rgba.size() / 4) return fail(kInvalidFrame);
    // Only the first width x height x 4 bytes count.
    return encode_pixels(
        {frame.rgba.data(), frame.width, frame.height, std::size_t{frame.width} * 4, image::PixelOrder::Rgbx}, quality);
}

}  // namespace corvane::video
