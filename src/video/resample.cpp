#include "video/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane::video {

namespace {

constexpr int kWeightBits = 14;
constexpr int kRowBits = 6;  // fraction bits kept between the passes
constexpr int kOne = 1 << kWeightBits;
constexpr int kShift = kWeightBits + kRowBits;

// One vertical tap: the pixel at 7 fraction bits times a weight at 14,
// rounded to 6 fraction bits, exactly as the SIMD form's mulhrs does.
inline std::int32_t vertical_tap(std::uint8_t p, std::int32_t w) { return ((std::int32_t{p} << 7) * w + 0x4000) >> 15; }

void vertical_scalar(const std::uint8_t* source, std::size_t stride, std::size_t from, std::size_t to,
                     const std::int16_t* weights, std::uint32_t taps, std::int16_t* out) {
    for (std::size_t x = from; x < to; ++x) {
        std::int32_t sum = 0;
        for (std::uint32_t k = 0; k < taps; ++k) sum += vertical_tap(source[k * stride + x], weights[k]);
        out[x] = static_cast<std::int16_t>(sum);
    }
}

void horizontal_scalar(const std::int16_t* in, std::uint32_t width, const std::uint32_t* first,
                       const std::int16_t* weights, std::uint32_t taps, std::uint8_t* out) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::int16_t* p = in + std::size_t{first[x]} * 4;
        const std::int16_t* w = weights + std::size_t{x} * taps;
        for (int c = 0; c < 4; ++c) {
            std::int32_t acc = 1 << (kShift - 1);
            for (std::uint32_t k = 0; k < taps; ++k) acc += std::int32_t{w[k]} * p[4 * k + c];
            out[4 * x + c] = static_cast<std::uint8_t>(std::clamp(acc >> kShift, 0, 255));
        }
    }
}

#if defined(__x86_64__)
// The same two passes with AVX2, giving the same bits.
[[gnu::target("avx2")]] void vertical_avx2(const std::uint8_t* source, std::size_t stride, std::size_t count,
                                           const std::int16_t* weights, std::uint32_t taps, std::int16_t* out) {
    constexpr std::size_t kBlock = 64;
    const std::size_t whole = count / kBlock * kBlock;
    for (std::size_t x = 0; x < whole; x += kBlock) {
        __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                          _mm256_setzero_si256()};
        for (std::uint32_t k = 0; k < taps; ++k) {
            const __m256i w = _mm256_set1_epi16(weights[k]);
            const std::uint8_t* row = source + k * stride + x;
            for (int j = 0; j < 4; ++j) {
                __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * j)));
                acc[j] = _mm256_add_epi16(acc[j], _mm256_mulhrs_epi16(_mm256_slli_epi16(v, 7), w));
            }
        }
        for (int j = 0; j < 4; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 16 * j), acc[j]);
    }
    vertical_scalar(source, stride, whole, count, weights, taps, out);
}

// `weights` holds, per output and group of four taps, the pairs
// (w0 w1) x 4 then (w2 w3) x 4, to meet the channel-paired values.
[[gnu::target("avx2")]] void horizontal_avx2(const std::int16_t* in, std::uint32_t width, const std::uint32_t* first,
                                             const std::int16_t* weights, std::uint32_t groups, std::uint8_t* out) {
    // r0 g0 b0 a0 r1 g1 b1 a1 -> r0 r1 g0 g1 b0 b1 a0 a1 in each half.
    const __m256i pair = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10,
                                          11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m128i half = _mm_set1_epi32(1 << (kShift - 1));
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::int16_t* p = in + std::size_t{first[x]} * 4;
        const std::int16_t* w = weights + std::size_t{x} * groups * 16;
        __m256i acc = _mm256_setzero_si256();
        for (std::uint32_t g = 0; g < groups; ++g) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16 * g));
            __m256i wg = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * g));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(v, pair), wg));
        }
        __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        sum = _mm_srai_epi32(_mm_add_epi32(sum, half), kShift);
        sum = _mm_packus_epi16(_mm_packs_epi32(sum, sum), sum);
        const std::int32_t rgba = _mm_cvtsi128_si32(sum);
        std::memcpy(out + 4 * x, &rgba, 4);
    }
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#else
bool has_avx2() { return false; }
#endif

}  // namespace

double catmull_rom(double x) {
    x = std::abs(x);
    if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
    if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
    return 0;
}

AxisWeights axis_weights(std::uint32_t source, std::uint32_t target) {
    AxisWeights out;
    out.first.resize(target);
    out.weights.resize(target);
    const double ratio = static_cast<double>(source) / target;
    const double scale = std::max(ratio, 1.0);
    const double support = 2 * scale;
    for (std::uint32_t i = 0; i < target; ++i) {
        const double center = (i + 0.5) * ratio;
        auto lo = static_cast<std::int64_t>(std::floor(center - support));
        auto hi = static_cast<std::int64_t>(std::ceil(center + support));
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, source);
        std::vector<double> w;
        double sum = 0;
        for (std::int64_t j = lo; j < hi; ++j) {
            w.push_back(catmull_rom((static_cast<double>(j) + 0.5 - center) / scale));
            sum += w.back();
        }
        // Zero taps at either end carry nothing.
        std::size_t begin = 0, end = w.size();
        while (end > begin + 1 && w[end - 1] == 0) --end;
        while (begin + 1 < end && w[begin] == 0) ++begin;
        for (auto& v : w) v /= sum;
        out.first[i] = static_cast<std::uint32_t>(lo) + static_cast<std::uint32_t>(begin);
        out.weights[i].assign(w.begin() + static_cast<std::ptrdiff_t>(begin),
                              w.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

CatmullRom::Axis CatmullRom::quantise(const AxisWeights& w, std::uint32_t source) {
    Axis a;
    for (const auto& v : w.weights) a.taps = std::max<std::uint32_t>(a.taps, static_cast<std::uint32_t>(v.size()));
    a.taps = std::min(a.taps, source);
    a.first.resize(w.first.size());
    a.weights.assign(w.first.size() * a.taps, 0);
    for (std::size_t i = 0; i < w.first.size(); ++i) {
        // Every output reads `taps` sources; a window that would run past
        // the end moves left and its weights with it.
        const std::uint32_t first = std::min(w.first[i], source - a.taps);
        const std::uint32_t shift = w.first[i] - first;
        a.first[i] = first;
        std::int16_t* q = &a.weights[i * a.taps];
        int sum = 0;
        std::size_t largest = shift;
        for (std::size_t k = 0; k < w.weights[i].size(); ++k) {
            q[shift + k] = static_cast<std::int16_t>(std::lround(w.weights[i][k] * kOne));
            sum += q[shift + k];
            if (std::abs(q[shift + k]) > std::abs(q[largest])) largest = shift + k;
        }
        q[largest] = static_cast<std::int16_t>(q[largest] + (kOne - sum));
    }
    return a;
}

CatmullRom::CatmullRom(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t target_width,
                       std::uint32_t target_height)
    : sw_(source_width),
      sh_(source_height),
      tw_(target_width),
      th_(target_height),
      horizontal_(quantise(axis_weights(source_width, target_width), source_width)),
      vertical_(quantise(axis_weights(source_height, target_height), source_height)),
      groups_((horizontal_.taps + 3) / 4),
      // Four-tap groups may read up to three pixels past the row: zeros.
      rows_((std::size_t{source_width} + 4) * 4, 0) {
    paired_.assign(std::size_t{tw_} * groups_ * 16, 0);
    for (std::uint32_t x = 0; x < tw_; ++x)
        for (std::uint32_t k = 0; k < horizontal_.taps; ++k) {
            const std::int16_t w = horizontal_.weights[std::size_t{x} * horizontal_.taps + k];
            // Tap k sits in group k / 4, half (k % 4) / 2, slot k % 2 of each pair.
            std::int16_t* group = &paired_[(std::size_t{x} * groups_ + k / 4) * 16 + (k % 4) / 2 * 8];
            for (int c = 0; c < 4; ++c) group[2 * c + k % 2] = w;
        }
}

RgbaImage CatmullRom::resize(const RgbaImage& source, bool portable) {
    RgbaImage out;
    resize_into(source, out, portable);
    return out;
}

void CatmullRom::resize_into(const RgbaImage& source, RgbaImage& out, bool portable) {
    out.width = tw_;
    out.height = th_;
    out.pixels.resize(std::size_t{tw_} * th_ * 4);
    const std::size_t stride = std::size_t{sw_} * 4;
    const bool simd = !portable && has_avx2();
    for (std::uint32_t y = 0; y < th_; ++y) {
        const std::uint8_t* rows = source.pixels.data() + vertical_.first[y] * stride;
        const std::int16_t* vw = &vertical_.weights[std::size_t{y} * vertical_.taps];
        std::uint8_t* line = out.pixels.data() + std::size_t{y} * tw_ * 4;
#if defined(__x86_64__)
        if (simd) {
            vertical_avx2(rows, stride, stride, vw, vertical_.taps, rows_.data());
            horizontal_avx2(rows_.data(), tw_, horizontal_.first.data(), paired_.data(), groups_, line);
            continue;
        }
#endif
        vertical_scalar(rows, stride, 0, stride, vw, vertical_.taps, rows_.data());
        horizontal_scalar(rows_.data(), tw_, horizontal_.first.data(), horizontal_.weights.data(), horizontal_.taps,
                          line);
    }
    (void)simd;
}

RgbaImage resize_catmull_rom_reference(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
    const auto wx = axis_weights(source.width, width);
    const auto wy = axis_weights(source.height, height);
    const std::size_t stride = std::size_t{source.width} * 4;
    RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    std::vector<double> row(stride);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(row.begin(), row.end(), 0.0);
        for (std::size_t k = 0; k < wy.weights[y].size(); ++k) {
            const std::uint8_t* src = source.pixels.data() + (wy.first[y] + k) * stride;
            for (std::size_t x = 0; x < stride; ++x) row[x] += wy.weights[y][k] * src[x];
        }
        for (std::uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < 4; ++c) {
                double v = 0;
                for (std::size_t k = 0; k < wx.weights[x].size(); ++k)
                    v += wx.weights[x][k] * row[(wx.first[x] + k) * 4 + c];
                out.pixels[(std::size_t{y} * width + x) * 4 + c] =
                    static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
            }
        }
    }
    return out;
}

}  // namespace corvane::video
