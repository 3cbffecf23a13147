#include "image/png.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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

bool too_large(std::uint64_t width, std::uint64_t height) {
    return width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide ||
           width * height > kMaxImagePixels;
}

// libpng's own reader, for check_png: it reports an error by a jump back to
// the step under way, each step below its own, so that nothing of ours
// changes between a step's setjmp and the jump.
struct RowReader {
    std::span<const std::uint8_t> in;
    std::size_t at = 0;
    std::string message;

    static void read(png_structp p, png_bytep out, png_size_t n) {
        auto& r = *static_cast<RowReader*>(png_get_io_ptr(p));
        if (n > r.in.size() - r.at) png_error(p, "file is truncated");
        std::memcpy(out, r.in.data() + r.at, n);
        r.at += n;
    }
    static void error(png_structp p, png_const_charp message) {
        static_cast<RowReader*>(png_get_error_ptr(p))->message = message;
        png_longjmp(p, 1);
    }
    static void warning(png_structp, png_const_charp) {}
};

// The header; the number of passes over the rows (none on an error). The
// rows are read as they are stored: what decode_png turns them into cannot fail.
int read_header(png_structp p, png_infop info) {
    if (setjmp(png_jmpbuf(p))) return 0;
    png_read_info(p, info);
    const int passes = png_set_interlace_handling(p);
    png_read_update_info(p, info);
    return passes;
}

bool read_rows(png_structp p, png_infop info, int passes, png_bytep row) {
    if (setjmp(png_jmpbuf(p))) return false;
    const png_uint_32 height = png_get_image_height(p, info);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(p, row, nullptr);
    return true;
}

}  // namespace

Status check_png(std::span<const std::uint8_t> png) {
    constexpr const char* kUnreadable = "image is not a readable PNG";
    if (png.empty()) return fail(kUnreadable);
    RowReader reader{.in = png, .at = 0, .message = {}};
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, RowReader::error, RowReader::warning);
    png_infop info = p ? png_create_info_struct(p) : nullptr;
    struct Free {
        png_structp& p;
        png_infop& info;
        ~Free() { png_destroy_read_struct(&p, &info, nullptr); }
    } free_on_return{p, info};
    if (!info) return fail("out of memory while reading a PNG");
    png_set_read_fn(p, &reader, RowReader::read);
    const int passes = read_header(p, info);
    const auto unreadable = [&] {
        return unexpected(Error(reader.message.empty() ? "unknown error" : reader.message).context(kUnreadable));
    };
    if (passes == 0) return unreadable();
    if (too_large(png_get_image_width(p, info), png_get_image_height(p, info))) return fail("image is too large");
    std::vector<png_byte> row(png_get_rowbytes(p, info));
    if (!read_rows(p, info, passes, row.data())) return unreadable();
    return {};
}

Result<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
    constexpr const char* kUnreadable = "image is not a readable PNG";
    if (png.empty()) return fail(kUnreadable);
    ImageGuard g;
    if (!png_image_begin_read_from_memory(&g.image, png.data(), png.size())) return png_error(kUnreadable, g.image);
    if (too_large(g.image.width, g.image.height)) return fail("image is too large");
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
