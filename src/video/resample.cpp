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
    // Tap by tap over the whole row, so that the compiler can vectorise;
    // 16-bit sums wrap as the SIMD form's do.
    std::fill(out + from, out + to, std::int16_t{0});
    for (std::uint32_t k = 0; k < taps; ++k) {
        const std::uint8_t* row = source + k * stride;
        const std::int32_t w = weights[k];
        for (std::size_t x = from; x < to; ++x) out[x] = static_cast<std::int16_t>(out[x] + vertical_tap(row[x], w));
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

// `ahead` rows from `next` on are the ones the following output row adds to
// its window: fetched into cache while this row is summed.
[[gnu::target("avx2")]] void vertical_avx2(const std::uint8_t* source, std::size_t stride, std::size_t count,
                                           const std::int16_t* weights, std::uint32_t taps, std::int16_t* out,
                                           const std::uint8_t* next, std::uint32_t ahead) {
    constexpr std::size_t kBlock = 64;
    const std::size_t whole = count / kBlock * kBlock;
    for (std::size_t x = 0; x < whole; x += kBlock) {
        for (std::uint32_t r = 0; r < ahead; ++r)
            _mm_prefetch(reinterpret_cast<const char*>(next + r * stride + x), _MM_HINT_T0);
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

// The same vertical pass on 512-bit registers where the processor has them:
// the pass costs most of a 4K frame's scaling, and the bits stay the same.
[[gnu::target("avx2,avx512f,avx512bw")]] void vertical_avx512(const std::uint8_t* source, std::size_t stride,
                                                              std::size_t count, const std::int16_t* weights,
                                                              std::uint32_t taps, std::int16_t* out,
                                                              const std::uint8_t* next, std::uint32_t ahead) {
    constexpr std::size_t kBlock = 128;
    const std::size_t whole = count / kBlock * kBlock;
    for (std::size_t x = 0; x < whole; x += kBlock) {
        for (std::uint32_t r = 0; r < ahead; ++r) {
            _mm_prefetch(reinterpret_cast<const char*>(next + r * stride + x), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(next + r * stride + x + 64), _MM_HINT_T0);
        }
        __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                          _mm512_setzero_si512()};
        for (std::uint32_t k = 0; k < taps; ++k) {
            const __m512i w = _mm512_set1_epi16(weights[k]);
            const std::uint8_t* row = source + k * stride + x;
            for (int j = 0; j < 4; ++j) {
                __m512i v = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * j)));
                acc[j] = _mm512_add_epi16(acc[j], _mm512_mulhrs_epi16(_mm512_slli_epi16(v, 7), w));
            }
        }
        for (int j = 0; j < 4; ++j) _mm512_storeu_si512(out + x + 32 * j, acc[j]);
    }
    vertical_avx2(source + whole, stride, count - whole, weights, taps, out + whole, next ? next + whole : nullptr,
                  ahead);
}

using VerticalPass = void (*)(const std::uint8_t*, std::size_t, std::size_t, const std::int16_t*, std::uint32_t,
                              std::int16_t*, const std::uint8_t*, std::uint32_t);

VerticalPass vertical_simd() {
    static const VerticalPass pass = __builtin_cpu_supports("avx512bw") ? vertical_avx512 : vertical_avx2;
    return pass;
}

// One output pixel's sums: the low half holds taps 0 and 1 of every group of
// four, the high half taps 2 and 3, each as r g b a.
template <std::uint32_t Groups>
[[gnu::target("avx2")]] inline __m256i horizontal_sums(const std::int16_t* p, const std::int16_t* w, __m256i pair,
                                                       std::uint32_t groups) {
    const std::uint32_t n = Groups ? Groups : groups;
    __m256i acc = _mm256_setzero_si256();
    for (std::uint32_t g = 0; g < n; ++g) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16 * g));
        __m256i wg = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * g));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(v, pair), wg));
    }
    return acc;
}

// Two outputs' sums folded to (a's r g b a | b's r g b a), rounded.
[[gnu::target("avx2")]] inline __m256i horizontal_fold(__m256i a, __m256i b) {
    const __m256i t = _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
    return _mm256_srai_epi32(_mm256_add_epi32(t, _mm256_set1_epi32(1 << (kShift - 1))), kShift);
}

// `weights` holds, per output and group of four taps, the pairs
// (w0 w1) x 4 then (w2 w3) x 4, to meet the channel-paired values. Four
// outputs at a time share the folding and packing; `Groups` 0 is any count.
template <std::uint32_t Groups>
[[gnu::target("avx2")]] void horizontal_avx2(const std::int16_t* in, std::uint32_t width, const std::uint32_t* first,
                                             const std::int16_t* weights, std::uint32_t groups, std::uint8_t* out) {
    // r0 g0 b0 a0 r1 g1 b1 a1 -> r0 r1 g0 g1 b0 b1 a0 a1 in each half.
    const __m256i pair = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10,
                                          11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const std::size_t step = std::size_t{groups} * 16;
#define CORVANE_SUMS(x) horizontal_sums<Groups>(in + std::size_t{first[x]} * 4, weights + (x)*step, pair, groups)
    std::uint32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m256i ab = horizontal_fold(CORVANE_SUMS(x), CORVANE_SUMS(x + 1));
        const __m256i cd = horizontal_fold(CORVANE_SUMS(x + 2), CORVANE_SUMS(x + 3));
        // Lanes (a c a c | b d b d) as bytes, then a b c d.
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(ab, cd), _mm256_setzero_si256());
        const __m256i abcd = _mm256_permutevar8x32_epi32(bytes, order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm256_castsi256_si128(abcd));
    }
    for (; x < width; ++x) {
        const __m256i a = horizontal_fold(CORVANE_SUMS(x), _mm256_setzero_si256());
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, a), a);
        const std::int32_t rgba = _mm_cvtsi128_si32(_mm256_castsi256_si128(bytes));
        std::memcpy(out + 4 * x, &rgba, 4);
    }
#undef CORVANE_SUMS
}

using HorizontalPass = void (*)(const std::int16_t*, std::uint32_t, const std::uint32_t*, const std::int16_t*,
                                std::uint32_t, std::uint8_t*);

// The form unrolled for the sizes that frames use.
HorizontalPass horizontal_for(std::uint32_t groups) {
    switch (groups) {
        case 1: return horizontal_avx2<1>;
        case 2: return horizontal_avx2<2>;
        case 3: return horizontal_avx2<3>;
        case 4: return horizontal_avx2<4>;
        default: return horizontal_avx2<0>;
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
      groups_((horizontal_.taps + 3) / 4) {
    paired_.assign(std::size_t{tw_} * groups_ * 16, 0);
    for (std::uint32_t x = 0; x < tw_; ++x)
        for (std::uint32_t k = 0; k < horizontal_.taps; ++k) {
            const std::int16_t w = horizontal_.weights[std::size_t{x} * horizontal_.taps + k];
            // Tap k sits in group k / 4, half (k % 4) / 2, slot k % 2 of each pair.
            std::int16_t* group = &paired_[(std::size_t{x} * groups_ + k / 4) * 16 + (k % 4) / 2 * 8];
            for (int c = 0; c < 4; ++c) group[2 * c + k % 2] = w;
        }
}

image::RgbaImage CatmullRom::resize(const image::RgbaImage& source, bool portable) const {
    image::RgbaImage out;
    resize_into(source, out, portable);
    return out;
}

void CatmullRom::resize_into(const image::RgbaImage& source, image::RgbaImage& out, bool portable) const {
    out.width = tw_;
    out.height = th_;
    out.pixels.resize(std::size_t{tw_} * th_ * 4);
    resize_rows(image::view_of(source), out.pixels.data(), std::size_t{tw_} * 4, 0, th_, portable);
}

std::uint32_t CatmullRom::source_rows_for(std::uint32_t to) const {
    return to == 0 ? 0 : vertical_.first[to - 1] + vertical_.taps;
}

void CatmullRom::resize_rows(const image::PixelView& source, std::uint8_t* out, std::size_t out_stride,
                             std::uint32_t from, std::uint32_t to, bool portable) const {
    const std::size_t row_bytes = std::size_t{sw_} * 4;
    // The vertical pass's output, 4 values per source column; four-tap
    // groups may read up to three pixels past the row, which weigh nothing.
    thread_local std::vector<std::int16_t> rows;
    if (rows.size() < row_bytes + 16) rows.resize(row_bytes + 16, 0);
    const bool simd = !portable && has_avx2();
#if defined(__x86_64__)
    const HorizontalPass horizontal = horizontal_for(groups_);
    const VerticalPass vertical = simd ? vertical_simd() : nullptr;
#endif
    for (std::uint32_t y = from; y < to; ++y) {
        const std::uint8_t* top = source.row(vertical_.first[y]);
        const std::int16_t* vw = &vertical_.weights[std::size_t{y} * vertical_.taps];
        std::uint8_t* line = out + y * out_stride;
#if defined(__x86_64__)
        if (simd) {
            // The rows that the next output row reads and this one does not.
            const std::uint32_t end = vertical_.first[y] + vertical_.taps;
            const std::uint32_t ahead = y + 1 < to ? vertical_.first[y + 1] + vertical_.taps - end : 0;
            vertical(top, source.stride, row_bytes, vw, vertical_.taps, rows.data(), ahead ? source.row(end) : nullptr,
                     ahead);
            horizontal(rows.data(), tw_, horizontal_.first.data(), paired_.data(), groups_, line);
            continue;
        }
#endif
        vertical_scalar(top, source.stride, 0, row_bytes, vw, vertical_.taps, rows.data());
        horizontal_scalar(rows.data(), tw_, horizontal_.first.data(), horizontal_.weights.data(), horizontal_.taps,
                          line);
    }
    (void)simd;
}

image::RgbaImage resize_catmull_rom_reference(const image::RgbaImage& source, std::uint32_t width,
                                              std::uint32_t height) {
    const auto wx = axis_weights(source.width, width);
    const auto wy = axis_weights(source.height, height);
    const std::size_t stride = std::size_t{source.width} * 4;
    image::RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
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
