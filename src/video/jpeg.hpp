#pragma once
// JPEG through libjpeg-turbo: encoding screen frames, decoding for checks and
// for images copied as JPEG, and the quick look at a received frame that
// tells whether it is whole and of the size it claims.

#include "base/encoding.hpp"
#include "base/result.hpp"
#include "video/image.hpp"

#include <cstdint>
#include <span>

namespace corvane::video {

// RGB at 8 bits per channel (alpha dropped), 4:2:0, at `quality` 1 to 100.
// The output buffer starts at a fifth of the pixel count.
Result<Bytes> encode_jpeg(const RgbaImage& image, int quality);

// "image is not a readable JPEG" (cause: the library's message), or "image is
// too large" above `max_pixels`.
Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> jpeg, std::uint64_t max_pixels);

// Without decoding the picture: the bytes start and end like a whole JPEG,
// its header gives `width` x `height`, and it is no larger than the
// library's bound for that size. "video frame is not a whole JPEG",
// "video frame size does not match its picture", "video frame is larger
// than its picture allows".
Status check_jpeg_frame(std::span<const std::uint8_t> jpeg, std::uint32_t width, std::uint32_t height);

}  // namespace corvane::video
