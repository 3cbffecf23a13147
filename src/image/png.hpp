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

// "image is not a readable PNG" (cause: libpng's message), or "image is too
// large" (above the limits).
Result<RgbaImage> decode_png(std::span<const std::uint8_t> png);

// Whether decode_png reads it, and if not its error, without its pixels: the
// rows are decoded one at a time into one row's room. For a PNG that goes on
// as it is (a copy: its pixels are often many times the file).
Status check_png(std::span<const std::uint8_t> png);

// "image could not be encoded as PNG" for an empty or inconsistent image.
Result<Bytes> encode_png(const RgbaImage& image);

}  // namespace corvane::image
