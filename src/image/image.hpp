#pragma once
// A picture in memory as screen capture, the clipboard and the encoders pass
// it around: tightly packed 8-bit RGBA rows, top row first; and a view of
// 32-bit pixels that something else owns, such as a shared-memory screen
// image, in whichever byte order it has. Only the records; the codecs that
// fill them are png.hpp and jpeg.hpp beside it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::image {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

    [[nodiscard]] std::size_t byte_count() const { return std::size_t{width} * height * 4; }
    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// Where red, green and blue sit in a 32-bit pixel, by byte; `x` is alpha or
// padding.
enum class PixelOrder : std::uint8_t { Rgbx, Bgrx, Xrgb, Xbgr };

// `height` rows of `width` 32-bit pixels, top row first, `stride` bytes
// apart. Borrowed: valid while its owner keeps the memory.
struct PixelView {
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
    PixelOrder order = PixelOrder::Rgbx;

    [[nodiscard]] const std::uint8_t* row(std::uint32_t y) const { return data + y * stride; }
};

inline PixelView view_of(const RgbaImage& image) {
    return {image.pixels.data(), image.width, image.height, std::size_t{image.width} * 4, PixelOrder::Rgbx};
}

}  // namespace corvane::image
