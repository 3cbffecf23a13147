#include "image/png.hpp"

#include <png.h>

#include <string>

namespace corvane::image {

namespace {

// Frees what libpng's simplified reader holds on every path.
struct ImageGuard {
    png_image image{};
    ImageGuard() { image.version = PNG_IMAGE_VERSION; }
    ~ImageGuard() { png_image_free(&image); }
    ImageGuard(const ImageGuard&) = delete;
    ImageGuard& operator=(const ImageGuard&) = delete;
};

Unexpected<Error> png_error(const char* outer, const png_image& image) {
    std::string cause = image.message[0] != '\0' ? std::string(image.message) : std::string("unknown error");
    return unexpected(Error(std::move(cause)).context(outer));
}

}  // namespace

Result<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
    constexpr const char* kUnreadable = "image is not a readable PNG";
    if (png.empty()) return fail(kUnreadable);
    ImageGuard g;
    if (!png_image_begin_read_from_memory(&g.image, png.data(), png.size())) return png_error(kUnreadable, g.image);
    if (g.image.width == 0 || g.image.height == 0 || g.image.width > kMaxImageSide || g.image.height > kMaxImageSide ||
        std::uint64_t{g.image.width} * g.image.height > kMaxImagePixels)
        return fail("image is too large");
    g.image.format = PNG_FORMAT_RGBA;
    RgbaImage out{g.image.width, g.image.height, {}};
    out.pixels.resize(out.byte_count());
    if (!png_image_finish_read(&g.image, nullptr, out.pixels.data(), 0, nullptr))
        return png_error(kUnreadable, g.image);
    return out;
}

Result<Bytes> encode_png(const RgbaImage& image) {
    constexpr const char* kFailed = "image could not be encoded as PNG";
    if (image.width == 0 || image.height == 0 || image.pixels.size() != image.byte_count()) return fail(kFailed);
    ImageGuard g;
    g.image.width = image.width;
    g.image.height = image.height;
    g.image.format = PNG_FORMAT_RGBA;
    g.image.flags = PNG_IMAGE_FLAG_FAST;
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(g.image, size, 0, image.pixels.data(), 0, nullptr))
        return png_error(kFailed, g.image);
    Bytes out(size);
    if (!png_image_write_to_memory(&g.image, out.data(), &size, 0, image.pixels.data(), 0, nullptr))
        return png_error(kFailed, g.image);
    out.resize(size);
    return out;
}

}  // namespace corvane::image
