#include "video/jpeg.hpp"

#include <turbojpeg.h>

#include <memory>
#include <string>

namespace corvane::video {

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

}  // namespace

Result<Bytes> encode_jpeg(const RgbaImage& image, int quality) {
    constexpr const char* kFailed = "image could not be encoded as JPEG";
    if (image.width == 0 || image.height == 0 || image.pixels.size() != image.byte_count()) return fail(kFailed);
    tjhandle h = compressor();
    if (!h) return tj_error(kFailed, h);
    unsigned long size = std::max<unsigned long>(std::size_t{image.width} * image.height / 5, 1024);
    auto* buffer = tjAlloc(static_cast<int>(size));
    if (!buffer) return fail(kFailed);
    // The library grows the buffer when a fifth is not enough.
    int rc = tjCompress2(h, image.pixels.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height),
                         TJPF_RGBX, &buffer, &size, TJSAMP_420, quality, 0);
    if (rc != 0) {
        tjFree(buffer);
        return tj_error(kFailed, h);
    }
    Bytes out(buffer, buffer + size);
    tjFree(buffer);
    return out;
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

}  // namespace corvane::video
