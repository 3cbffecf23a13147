#pragma once
// The test picture a watched computer shows for the screen-view tests: two
// smooth gradients under a checkerboard of 128-pixel squares whose edges lie
// on the JPEG block grid. Also the mark a moving picture shows in its
// top-left corner, a number that the viewer reads back from a decoded frame.
// Only the pictures; the X client that shows them is pattern_window.cpp.

#include <array>
#include <cstdint>
#include <optional>

namespace corvane::lib::testing {

// The red, green and blue of pixel (x, y) of a width x height picture.
inline std::array<std::uint8_t, 3> pattern_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                                 std::uint32_t height) {
    const auto r = static_cast<std::uint8_t>(std::uint64_t{x} * 255 / (width > 1 ? width - 1 : 1));
    const auto g = static_cast<std::uint8_t>(std::uint64_t{y} * 255 / (height > 1 ? height - 1 : 1));
    const auto b = static_cast<std::uint8_t>(((x / 128 + y / 128) % 2) ? 200 : 50);
    return {r, g, b};
}

// The mark holds kMarkBits bits, kMarkColumns to a row of cells. Each bit is
// two cells, one above the other: white over black for 1, black over white
// for 0, so that a frame without the whole mark (all dark, or the picture
// behind it) reads as no mark at all. A cell is a 30th of the picture's
// width (64 pixels at 1920, on the JPEG block grid), large enough to stay
// black and white through JPEG at every quality and the view's downscale.
inline constexpr unsigned kMarkBits = 12;
inline constexpr unsigned kMarkColumns = 6;
inline constexpr unsigned kMarkRows = 2 * kMarkBits / kMarkColumns;  // of cells

// The side of a cell, and the mark's top-left corner (one cell in from the
// picture's), on a picture `width` wide.
inline double mark_cell_side(double width) { return width / 30; }

// The top-left corner of a bit's upper or lower cell, relative to the mark's.
inline std::array<double, 2> mark_cell(unsigned bit, bool lower, double side) {
    return {side * (bit % kMarkColumns), side * (2 * (bit / kMarkColumns) + (lower ? 1 : 0))};
}

// Whether the bit's upper cell is the white one, for `mark`.
inline bool mark_upper_white(std::uint32_t mark, unsigned bit) { return ((mark >> bit) & 1) != 0; }

// The mark on a frame of RGBA pixels, or none when any bit's two cells are
// not clearly one white and one black. Each cell is read as the mean
// brightness of its middle, away from the edges that JPEG and the
// downscale blur.
inline std::optional<std::uint32_t> read_mark(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
    const double side = mark_cell_side(width);
    const auto brightness = [&](double left, double top) -> std::optional<double> {
        const auto x0 = static_cast<std::uint32_t>(side + left + side * 0.3);
        const auto y0 = static_cast<std::uint32_t>(side + top + side * 0.3);
        const auto x1 = static_cast<std::uint32_t>(side + left + side * 0.7);
        const auto y1 = static_cast<std::uint32_t>(side + top + side * 0.7);
        if (x1 <= x0 || y1 <= y0 || x1 > width || y1 > height) return std::nullopt;
        double sum = 0;
        for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = x0; x < x1; ++x) {
                const std::uint8_t* p = rgba + (std::size_t{y} * width + x) * 4;
                sum += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
            }
        return sum / (double(x1 - x0) * double(y1 - y0));
    };
    std::uint32_t mark = 0;
    for (unsigned bit = 0; bit < kMarkBits; ++bit) {
        const auto [ux, uy] = mark_cell(bit, false, side);
        const auto [lx, ly] = mark_cell(bit, true, side);
        const auto upper = brightness(ux, uy);
        const auto lower = brightness(lx, ly);
        if (!upper || !lower) return std::nullopt;
        const double hi = *upper > *lower ? *upper : *lower;
        const double lo = *upper > *lower ? *lower : *upper;
        if (hi < 160 || lo > 96) return std::nullopt;
        if (*upper > *lower) mark |= std::uint32_t{1} << bit;
    }
    return mark;
}

}  // namespace corvane::lib::testing
