#pragma once
// JPEG through libjpeg-turbo: encoding screen frames, whole or as strips
// encoded apart and joined, decoding for checks and for images copied as
// JPEG, and the quick look at a received frame that tells whether it is whole
// and of the size it claims.

#include "base/encoding.hpp"
#include "base/result.hpp"
#include "image/image.hpp"

#include <cstdint>
#include <span>

namespace corvane::image {

// RGB at 8 bits per channel (alpha dropped), 4:2:0, at `quality` 1 to 100.
// The output buffer starts at a fifth of the pixel count.
Result<Bytes> encode_jpeg(const RgbaImage& image, int quality);

// "image could not be encoded as JPEG" for a side of 0 or above 65,535.
Status check_jpeg_size(std::uint32_t width, std::uint32_t height);

// A buffer the library writes into, kept from frame to frame so that its
// memory is allocated once.
class JpegBuffer {
public:
    JpegBuffer() = default;
    JpegBuffer(JpegBuffer&& other) noexcept;
    JpegBuffer& operator=(JpegBuffer&& other) noexcept;
    ~JpegBuffer();

    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    friend Status encode_jpeg_into(const PixelView& pixels, int quality, JpegBuffer& out);
    unsigned char* data_ = nullptr;
    unsigned long capacity_ = 0;
    unsigned long size_ = 0;
};

// The same from 32-bit pixels in their own byte order and row stride, into
// `out`.
Status encode_jpeg_into(const PixelView& pixels, int quality, JpegBuffer& out);

// The rows per strip (a multiple of the 16-row block) at which a picture of
// `width` can be encoded in strips and joined.
inline constexpr std::uint32_t kJpegStripRows = 64;

// One JPEG of a width x height picture from strips encoded apart with
// encode_jpeg_into at one quality: strip k holds its rows from k x
// `strip_rows`, all strips but the last `strip_rows` high. A restart marker
// between strips makes each strip's coding stand alone, so the joined
// picture decodes to exactly the pixels of the strips. "JPEG strips do not
// fit together" when they were not made alike or do not cover the picture.
Result<Bytes> join_jpeg_strips(std::span<const std::span<const std::uint8_t>> strips, std::uint32_t width,
                               std::uint32_t height, std::uint32_t strip_rows);

// "image is not a readable JPEG" (cause: the library's message), or "image is
// too large" above `max_pixels`.
Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> jpeg, std::uint64_t max_pixels);

// Without decoding the picture: the bytes start and end like a whole JPEG,
// its header gives `width` x `height`, and it is no larger than the
// library's bound for that size. "video frame is not a whole JPEG",
// "video frame size does not match its picture", "video frame is larger
// than its picture allows".
Status check_jpeg_frame(std::span<const std::uint8_t> jpeg, std::uint32_t width, std::uint32_t height);

}  // namespace corvane::image
