#pragma once
// PNG in and out of memory, with libpng's simplified interface:
// whatever a PNG holds (palette, grey, 16 bits, transparency) decodes to
// 8-bit RGBA. Sans I/O and free of <expected> so that the fuzzer reaches it.

#include "base/encoding.hpp"
#include "base/result.hpp"
#include "image/image.hpp"

#include <cstdint>
#include <span>

namespace corvane::image {

// Pictures beyond these are refused before any pixel memory is taken: a
// small file can claim a huge size.
inline constexpr std::uint32_t kMaxImageSide = 16'384;
inline constexpr std::uint64_t kMaxImagePixels = 64ull * 1024 * 1024;
// The most row data a picture within them can have: the tallest one of
// 16-bit RGBA pixels, a filter byte each row (537 MB).
inline constexpr std::uint64_t kMaxImageDataBytes = kMaxImageSide * (1 + kMaxImagePixels / kMaxImageSide * 8);

// "image is not a readable PNG" (cause: libpng's message), or "image is too
// large" (above the limits).
Result<RgbaImage> decode_png(std::span<const std::uint8_t> png);

// What a PNG's header says of the picture, its pixels not read.
struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The bytes of its rows once inflated (as if not interlaced): what
    // reading it costs.
    std::uint64_t data_bytes = 0;
};

// The header alone: "image is not a readable PNG" without one, "image is
// too large" above the limits.
Result<PngHeader> read_png_header(std::span<const std::uint8_t> png);

// Whether the PNG decodes, with decode_png's answers, reading it a row at a
// time: it never holds more than one row, whatever size the file claims.
Result<PngHeader> check_png(std::span<const std::uint8_t> png);

// "image could not be encoded as PNG" for an empty or inconsistent image.
Result<Bytes> encode_png(const RgbaImage& image);

}  // namespace corvane::image
