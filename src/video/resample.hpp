#pragma once
// Catmull-Rom resampling of 32-bit pixels, separable and in fixed point:
// the weights of every output column and row are worked out once per size
// pair, then, row by row, a vertical pass into 16-bit intermediate values
// and a horizontal pass back to 8 bits. Downscaling widens the filter by
// the ratio, as an area-aware resize does; taps that fall outside the
// picture are dropped and the rest renormalised. AVX2 where the processor
// has it, a plain form elsewhere, with the same bits. Not a general image
// library: one filter, four 8-bit channels filtered alike.

#include "image/image.hpp"

#include <cstdint>
#include <vector>

namespace corvane::video {

// The Catmull-Rom kernel (B = 0, C = 0.5) at distance x.
double catmull_rom(double x);

// For one axis: for each output position, the first source index and its
// weights, in double precision before quantisation.
struct AxisWeights {
    std::vector<std::uint32_t> first;
    std::vector<std::vector<double>> weights;
};
AxisWeights axis_weights(std::uint32_t source, std::uint32_t target);

// A resampler for one source and one target size, reusable frame after frame.
// The four bytes of a pixel are filtered alike, whatever their order. After
// construction it is read only, so several threads may each fill their own
// target rows at once.
class CatmullRom {
public:
    CatmullRom(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t target_width,
               std::uint32_t target_height);

    // `source` must have the source size; gives the target size. The SIMD
    // form runs where the processor has it, unless `portable` asks for the
    // plain one (which gives the same bits).
    [[nodiscard]] image::RgbaImage resize(const image::RgbaImage& source, bool portable = false) const;
    // The same into `out`, whose memory is reused when it is large enough.
    void resize_into(const image::RgbaImage& source, image::RgbaImage& out, bool portable = false) const;
    // Target rows [from, to) into `out`, which holds target row y at
    // `out + y * out_stride`; `source` must have the source size.
    void resize_rows(const image::PixelView& source, std::uint8_t* out, std::size_t out_stride, std::uint32_t from,
                     std::uint32_t to, bool portable = false) const;
    // How many source rows, from the top, the target rows above `to` read.
    [[nodiscard]] std::uint32_t source_rows_for(std::uint32_t to) const;

    [[nodiscard]] std::uint32_t source_width() const { return sw_; }
    [[nodiscard]] std::uint32_t source_height() const { return sh_; }
    [[nodiscard]] std::uint32_t target_width() const { return tw_; }
    [[nodiscard]] std::uint32_t target_height() const { return th_; }

private:
    // One axis quantised: every output has `taps` weights (zero padded) that
    // sum to 1 << kWeightBits.
    struct Axis {
        std::uint32_t taps = 0;
        std::vector<std::uint32_t> first;
        std::vector<std::int16_t> weights;  // taps per output
    };
    static Axis quantise(const AxisWeights& w, std::uint32_t source);

    std::uint32_t sw_, sh_, tw_, th_;
    Axis horizontal_, vertical_;
    std::uint32_t groups_;              // horizontal taps in fours
    std::vector<std::int16_t> paired_;  // horizontal weights laid out for the SIMD form
};

// The same resize in double precision, for tests: the reference that the
// fixed-point path is held to.
image::RgbaImage resize_catmull_rom_reference(const image::RgbaImage& source, std::uint32_t width,
                                              std::uint32_t height);

}  // namespace corvane::video
