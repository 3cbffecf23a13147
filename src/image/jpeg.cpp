#include "image/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::image {

namespace {

struct HandleDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

// One compressor and one decompressor per thread: making them costs more
// than a small frame's encoding.
tjhandle compressor() {
    thread_local Handle h(tjInitCompress());
    return h.get();
}
tjhandle decompressor() {
    thread_local Handle h(tjInitDecompress());
    return h.get();
}

Unexpected<Error> tj_error(const char* outer, tjhandle h) {
    const char* cause = h ? tjGetErrorStr2(h) : "could not start the JPEG library";
    return unexpected(Error(cause ? cause : "unknown error").context(outer));
}

constexpr const char* kEncodeFailed = "image could not be encoded as JPEG";

int tj_format(PixelOrder order) {
    switch (order) {
        case PixelOrder::Rgbx: return TJPF_RGBX;
        case PixelOrder::Bgrx: return TJPF_BGRX;
        case PixelOrder::Xrgb: return TJPF_XRGB;
        case PixelOrder::Xbgr: return TJPF_XBGR;
    }
    return TJPF_RGBX;
}

// Where the parts of one encoded strip lie.
struct StripLayout {
    std::size_t height_at = 0;                        // the frame header's two height bytes
    std::size_t scan_at = 0;                          // the start-of-scan marker
    std::size_t data_at = 0;                          // the coded data, after the scan header
    std::size_t data_end = 0;                         // before the end-of-image marker
    std::uint32_t block_width = 8, block_height = 8;  // one coding unit in pixels
};

// A baseline JPEG without restart markers of its own, as the encoder writes
// it: markers with lengths up to the scan, then coded data up to the end.
std::optional<StripLayout> strip_layout(std::span<const std::uint8_t> b) {
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8 || b[b.size() - 2] != 0xFF || b[b.size() - 1] != 0xD9)
        return std::nullopt;
    StripLayout s;
    bool frame = false;
    for (std::size_t i = 2;;) {
        if (i + 4 > b.size() || b[i] != 0xFF) return std::nullopt;
        const std::uint8_t marker = b[i + 1];
        const std::size_t length = std::size_t{b[i + 2]} << 8 | b[i + 3];
        if (length < 2 || i + 2 + length > b.size() - 2) return std::nullopt;
        if (marker == 0xC0) {
            const std::size_t components = length >= 8 ? b[i + 9] : 0;
            if (components == 0 || length != 8 + 3 * components) return std::nullopt;
            s.height_at = i + 5;
            std::uint32_t h = 1, v = 1;
            if (components > 1)
                for (std::size_t c = 0; c < components; ++c) {
                    h = std::max<std::uint32_t>(h, b[i + 11 + 3 * c] >> 4);
                    v = std::max<std::uint32_t>(v, b[i + 11 + 3 * c] & 15);
                }
            s.block_width = 8 * h;
            s.block_height = 8 * v;
            frame = true;
        } else if ((marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
                   marker == 0xDD) {
            return std::nullopt;  // not baseline, or restart markers already
        } else if (marker == 0xDA) {
            if (!frame) return std::nullopt;
            s.scan_at = i;
            s.data_at = i + 2 + length;
            s.data_end = b.size() - 2;
            return s;
        }
        i += 2 + length;
    }
}

}  // namespace

Result<Bytes> encode_jpeg(const RgbaImage& image, int quality) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() != image.byte_count()) return fail(kEncodeFailed);
    JpegBuffer buffer;
    TRY_STATUS(encode_jpeg_into(view_of(image), quality, buffer));
    Bytes out;
    out.reserve(std::max<std::size_t>(std::size_t{image.width} * image.height / 5, buffer.bytes().size()));
    out.assign(buffer.bytes().begin(), buffer.bytes().end());
    return out;
}

JpegBuffer::JpegBuffer(JpegBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

JpegBuffer& JpegBuffer::operator=(JpegBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    return *this;
}

JpegBuffer::~JpegBuffer() { tjFree(data_); }

Status check_jpeg_size(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF) return fail(kEncodeFailed);
    return {};
}

Status encode_jpeg_into(const PixelView& pixels, int quality, JpegBuffer& out) {
    out.size_ = 0;
    TRY_STATUS(check_jpeg_size(pixels.width, pixels.height));
    if (pixels.stride < std::size_t{pixels.width} * 4 || pixels.stride > 0x7FFF'FFFF) return fail(kEncodeFailed);
    tjhandle h = compressor();
    if (!h) return tj_error(kEncodeFailed, h);
    // The library's bound for the size: it never has to grow the buffer.
    const unsigned long bound = tjBufSize(static_cast<int>(pixels.width), static_cast<int>(pixels.height), TJSAMP_420);
    if (out.capacity_ < bound) {
        tjFree(out.data_);
        out.data_ = tjAlloc(static_cast<int>(bound));
        out.capacity_ = out.data_ ? bound : 0;
        if (!out.data_) return fail(kEncodeFailed);
    }
    unsigned long size = out.capacity_;
    if (tjCompress2(h, pixels.data, static_cast<int>(pixels.width), static_cast<int>(pixels.stride),
                    static_cast<int>(pixels.height), tj_format(pixels.order), &out.data_, &size, TJSAMP_420, quality,
                    TJFLAG_NOREALLOC) != 0)
        return tj_error(kEncodeFailed, h);
    out.size_ = size;
    return {};
}

namespace {

// The layout of each strip, when there are as many as the picture needs.
std::optional<std::vector<StripLayout>> strip_layouts(std::span<const std::span<const std::uint8_t>> strips,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t strip_rows) {
    if (strips.empty() || width == 0 || height == 0 || strip_rows == 0 ||
        strips.size() != (std::size_t{height} + strip_rows - 1) / strip_rows || height > 0xFFFF)
        return std::nullopt;
    std::vector<StripLayout> layouts;
    layouts.reserve(strips.size());
    for (const auto& strip : strips) {
        auto layout = strip_layout(strip);
        if (!layout) return std::nullopt;
        layouts.push_back(*layout);
    }
    return layouts;
}

std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t i) { return std::uint32_t{b[i]} << 8 | b[i + 1]; }

// An offset into a strip, as iterators count.
std::ptrdiff_t at(std::size_t i) { return static_cast<std::ptrdiff_t>(i); }

// Every strip's tables and headers are the first one's, but for its height.
bool strips_alike(std::span<const std::span<const std::uint8_t>> strips, const std::vector<StripLayout>& layouts,
                  std::uint32_t width, std::uint32_t height, std::uint32_t strip_rows) {
    const auto& first = layouts.front();
    const auto head = strips.front().first(first.data_at);
    for (std::size_t k = 0; k < strips.size(); ++k) {
        const auto& l = layouts[k];
        const std::uint32_t rows = std::min(strip_rows, height - static_cast<std::uint32_t>(k * strip_rows));
        const auto& b = strips[k];
        if (l.data_at != first.data_at || l.height_at != first.height_at || be16(b, l.height_at) != rows ||
            be16(b, l.height_at + 2) != width || !std::equal(head.begin(), head.begin() + at(l.height_at), b.begin()) ||
            !std::equal(head.begin() + at(l.height_at + 2), head.end(), b.begin() + at(l.height_at + 2)))
            return false;
    }
    return true;
}

// The restart interval in coding units: every strip but the last fills it
// exactly. None when the strips do not end on whole block rows.
std::optional<std::uint16_t> restart_interval(const StripLayout& first, std::uint32_t width, std::uint32_t strip_rows) {
    if (strip_rows % first.block_height != 0) return std::nullopt;
    const std::uint64_t interval =
        std::uint64_t{strip_rows / first.block_height} * ((width + first.block_width - 1) / first.block_width);
    if (interval > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(interval);
}

// The first strip's headers with the whole height and a restart interval,
// then each strip's coded data after a restart marker.
Bytes joined_strips(std::span<const std::span<const std::uint8_t>> strips, const std::vector<StripLayout>& layouts,
                    std::uint32_t width, std::uint32_t height, std::uint16_t interval) {
    const auto& first = layouts.front();
    const auto head = strips.front().first(first.data_at);
    std::size_t total = first.data_at + 6 + 2;
    for (const auto& l : layouts) total += l.data_end - l.data_at + 2;
    Bytes out;
    out.reserve(std::max<std::size_t>(std::size_t{width} * height / 5, total));
    out.insert(out.end(), head.begin(), head.begin() + at(first.scan_at));
    out[first.height_at] = static_cast<std::uint8_t>(height >> 8);
    out[first.height_at + 1] = static_cast<std::uint8_t>(height);
    const std::uint8_t restart[] = {
        0xFF, 0xDD, 0, 4, static_cast<std::uint8_t>(interval >> 8), static_cast<std::uint8_t>(interval)};
    out.insert(out.end(), std::begin(restart), std::end(restart));
    out.insert(out.end(), head.begin() + at(first.scan_at), head.end());
    for (std::size_t k = 0; k < strips.size(); ++k) {
        if (k > 0) {
            out.push_back(0xFF);
            out.push_back(static_cast<std::uint8_t>(0xD0 + (k - 1) % 8));
        }
        out.insert(out.end(), strips[k].begin() + at(layouts[k].data_at), strips[k].begin() + at(layouts[k].data_end));
    }
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

}  // namespace

Result<Bytes> join_jpeg_strips(std::span<const std::span<const std::uint8_t>> strips, std::uint32_t width,
                               std::uint32_t height, std::uint32_t strip_rows) {
    constexpr const char* kMisfit = "JPEG strips do not fit together";
    const auto layouts = strip_layouts(strips, width, height, strip_rows);
    if (!layouts || !strips_alike(strips, *layouts, width, height, strip_rows)) return fail(kMisfit);
    if (strips.size() == 1) return Bytes(strips.front().begin(), strips.front().end());
    const auto interval = restart_interval(layouts->front(), width, strip_rows);
    if (!interval) return fail(kMisfit);
    return joined_strips(strips, *layouts, width, height, *interval);
}

Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> jpeg, std::uint64_t max_pixels) {
    constexpr const char* kUnreadable = "image is not a readable JPEG";
    tjhandle h = decompressor();
    if (!h || jpeg.empty()) return tj_error(kUnreadable, h);
    int w = 0, hgt = 0, sub = 0, space = 0;
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hgt, &sub, &space) != 0) return tj_error(kUnreadable, h);
    if (w <= 0 || hgt <= 0 || std::uint64_t(w) * std::uint64_t(hgt) > max_pixels) return fail("image is too large");
    RgbaImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(hgt), {}};
    out.pixels.resize(out.byte_count());
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), out.pixels.data(), w, 0, hgt, TJPF_RGBA, TJFLAG_STOPONWARNING) != 0)
        return tj_error(kUnreadable, h);
    return out;
}

Status check_jpeg_frame(std::span<const std::uint8_t> jpeg, std::uint32_t width, std::uint32_t height) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[jpeg.size() - 2] != 0xFF ||
        jpeg[jpeg.size() - 1] != 0xD9)
        return fail("video frame is not a whole JPEG");
    tjhandle h = decompressor();
    int w = 0, hgt = 0, sub = 0, space = 0;
    if (!h || tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hgt, &sub, &space) != 0 || w <= 0 || hgt <= 0)
        return fail("video frame is not a whole JPEG");
    if (static_cast<std::uint32_t>(w) != width || static_cast<std::uint32_t>(hgt) != height)
        return fail("video frame size does not match its picture");
    if (jpeg.size() > tjBufSize(w, hgt, TJSAMP_444)) return fail("video frame is larger than its picture allows");
    return {};
}

}  // namespace corvane::image
