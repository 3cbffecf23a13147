#pragma once
// A captured picture as a remote-view frame: scaled down to the quality's
// width with Catmull-Rom, then JPEG at the quality's level, in bands of rows
// spread over the frame helpers (video/bands.hpp). Pure work on memory;
// capture and pacing live elsewhere.

#include "base/encoding.hpp"
#include "base/result.hpp"
#include "image/image.hpp"
#include "model/settings.hpp"

#include <cstdint>
#include <functional>
#include <span>

namespace corvane::video {

struct EncodedFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes jpeg;
};

// A raw frame as a real-time feed delivers it.
struct RawFrame {
    std::uint64_t captured_at_ms = 0;
    Bytes rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size a w x h picture is sent at: m x max(round(h * m / w), 1) when w
// exceeds the quality's width m, else unchanged (never enlarged).
std::pair<std::uint32_t, std::uint32_t> frame_size(std::uint32_t width, std::uint32_t height, VideoQuality quality);

Result<EncodedFrame> encode_image(const image::RgbaImage& image, VideoQuality quality);

// For a picture still arriving: waits until its first `rows` rows are in
// place and tells whether they are (false: they never will be). Called from
// several threads at once.
using RowsReady = std::function<bool(std::uint32_t rows)>;

// The same from 32-bit pixels in their own byte order, read where they lie.
// `ready`, when given, is asked before the rows a band needs are read.
Result<EncodedFrame> encode_pixels(const image::PixelView& pixels, VideoQuality quality, const RowsReady& ready = {});

// A feed's frame: "screen capture returned an invalid frame" when it holds
// fewer than width x height x 4 bytes; extra bytes are ignored.
Result<EncodedFrame> encode_raw_frame(RawFrame frame, VideoQuality quality);

}  // namespace corvane::video
