#include "video/encode.hpp"

#include "video/jpeg.hpp"
#include "video/resample.hpp"

#include <cmath>
#include <memory>

namespace corvane::video {

namespace {

// The weights for the last size pair, per thread: a stream sends the same
// sizes frame after frame.
CatmullRom& resampler(std::uint32_t sw, std::uint32_t sh, std::uint32_t tw, std::uint32_t th) {
    thread_local std::unique_ptr<CatmullRom> cached;
    if (!cached || cached->source_width() != sw || cached->source_height() != sh || cached->target_width() != tw ||
        cached->target_height() != th)
        cached = std::make_unique<CatmullRom>(sw, sh, tw, th);
    return *cached;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> frame_size(std::uint32_t width, std::uint32_t height, VideoQuality quality) {
    const std::uint32_t m = video_quality_profile(quality).max_width;
    if (width <= m) return {width, height};
    const double h = std::round(static_cast<double>(height) * m / width);
    return {m, std::max<std::uint32_t>(static_cast<std::uint32_t>(h), 1)};
}

Result<EncodedFrame> encode_image(const RgbaImage& image, VideoQuality quality) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() != image.byte_count())
        return fail("screen capture returned an invalid frame");
    const auto [w, h] = frame_size(image.width, image.height, quality);
    Result<Bytes> jpeg = Bytes{};
    if (w == image.width && h == image.height) {
        jpeg = encode_jpeg(image, video_quality_profile(quality).jpeg_quality);
    } else {
        thread_local RgbaImage scaled;  // its memory serves frame after frame
        resampler(image.width, image.height, w, h).resize_into(image, scaled);
        jpeg = encode_jpeg(scaled, video_quality_profile(quality).jpeg_quality);
    }
    if (!jpeg) return unexpected(std::move(jpeg).error());
    return EncodedFrame{w, h, std::move(*jpeg)};
}

Result<EncodedFrame> encode_raw_frame(RawFrame frame, VideoQuality quality) {
    // width x height always fits in 64 bits; the 4 bytes per pixel may not.
    const std::uint64_t pixels = std::uint64_t{frame.width} * frame.height;
    if (pixels == 0 || pixels > frame.rgba.size() / 4) return fail("screen capture returned an invalid frame");
    RgbaImage image{frame.width, frame.height, std::move(frame.rgba)};
    image.pixels.resize(image.byte_count());  // only the first width x height x 4 bytes count
    return encode_image(image, quality);
}

}  // namespace corvane::video
