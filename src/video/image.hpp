#pragma once
// A picture in memory as screen capture, the clipboard and the encoders pass
// it around: tightly packed 8-bit RGBA rows, top row first. Only the record;
// the codecs that fill it live beside their libraries (clipboard/png.hpp,
// video/jpeg.hpp).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::video {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

    [[nodiscard]] std::size_t byte_count() const { return std::size_t{width} * height * 4; }
    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

}  // namespace corvane::video
