#pragma once
// The test picture a watched computer shows for the screen-view tests: two
// smooth gradients under a checkerboard of 128-pixel squares whose edges lie
// on the JPEG block grid. Only the picture; the X client that shows it is
// pattern_window.cpp.

#include <array>
#include <cstdint>

namespace corvane::lib::testing {

// The red, green and blue of pixel (x, y) of a width x height picture.
inline std::array<std::uint8_t, 3> pattern_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                                 std::uint32_t height) {
    const auto r = static_cast<std::uint8_t>(std::uint64_t{x} * 255 / (width > 1 ? width - 1 : 1));
    const auto g = static_cast<std::uint8_t>(std::uint64_t{y} * 255 / (height > 1 ? height - 1 : 1));
    const auto b = static_cast<std::uint8_t>(((x / 128 + y / 128) % 2) ? 200 : 50);
    return {r, g, b};
}

}  // namespace corvane::lib::testing
