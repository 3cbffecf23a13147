#pragma once
// The picture both video benchmarks work on: colour bands with noise in the
// low bits, harder on JPEG than most desktops and never flat.

#include "image/image.hpp"

#include <random>

namespace corvane::video::bench {

inline image::RgbaImage synthetic_screen(std::uint32_t w, std::uint32_t h) {
    std::mt19937 rng(7);
    image::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < img.pixels.size(); ++i)
        img.pixels[i] = static_cast<std::uint8_t>((i / 4 % w) / 15 * 9 + (rng() & 15));
    return img;
}

}  // namespace corvane::video::bench
