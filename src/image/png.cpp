#include "image/png.hpp"

#include <png.h>

#include <cstdio>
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

constexpr const char* kUnreadable = "image is not a readable PNG";
constexpr const char* kTooLarge = "image is too large";

Unexpected<Error> png_error(const char* outer, const png_image& image) {
    std::string cause = image.message[0] != '\0' ? std::string(image.message) : std::string("unknown error");
    return unexpected(Error(std::move(cause)).context(outer));
}

bool beyond_limits(std::uint32_t width, std::uint32_t height) {
    return width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide ||
           std::uint64_t{width} * height > kMaxImagePixels;
}

// The rows' bytes once inflated, a filter byte each.
std::uint64_t data_bytes(std::uint32_t width, std::uint32_t height, unsigned bits_per_pixel) {
    return std::uint64_t{height} * (1 + (std::uint64_t{width} * bits_per_pixel + 7) / 8);
}

// ---- the row-at-a-time reader over libpng's own interface

struct MemoryInput {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};

struct ReadFailure {
    char message[192];
};

void read_input(png_structp png, png_bytep out, png_size_t n) {
    auto* in = static_cast<MemoryInput*>(png_get_io_ptr(png));
    if (n > in->size - in->at) png_error(png, "read beyond end of data");
    std::memcpy(out, in->data + in->at, n);
    in->at += n;
}

[[noreturn]] void on_read_error(png_structp png, png_const_charp message) {
    auto* failure = static_cast<ReadFailure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    png_longjmp(png, 1);
}

void on_read_warning(png_structp, png_const_charp) {}

enum class RowsRead { Done, Unreadable, TooLarge };

// Reads every row into `row`, each over the one before. A libpng error
// jumps back to the setjmp here: this frame holds only trivial values, and
// what lives on (the row, the header) lives in the caller's.
RowsRead read_rows(png_structp png, png_infop info, std::vector<std::uint8_t>* row, PngHeader* header) {
    if (setjmp(png_jmpbuf(png))) return RowsRead::Unreadable;
    png_read_info(png, info);
    header->width = png_get_image_width(png, info);
    header->height = png_get_image_height(png, info);
    if (beyond_limits(header->width, header->height)) return RowsRead::TooLarge;
    header->data_bytes = data_bytes(header->width, header->height,
                                    unsigned{png_get_bit_depth(png, info)} * png_get_channels(png, info));
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    row->resize(png_get_rowbytes(png, info));
    // What follows the last row is not read, as decode_png does not.
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < header->height; ++y) png_read_row(png, row->data(), nullptr);
    return RowsRead::Done;
}

}  // namespace

Result<PngHeader> read_png_header(std::span<const std::uint8_t> png) {
    // The signature, then the IHDR chunk: its length (13), its name, width,
    // height, bit depth and colour type.
    static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static constexpr std::uint8_t kIhdr[] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    if (png.size() < 26 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin()) ||
        !std::equal(std::begin(kIhdr), std::end(kIhdr), png.begin() + 8))
        return fail(kUnreadable);
    auto u32 = [&](std::size_t at) {
        return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
               png[at + 3];
    };
    const std::uint32_t width = u32(16), height = u32(20);
    const unsigned depth = png[24];
    unsigned channels = 0;
    switch (png[25]) {
        case 0: case 3: channels = 1; break;  // grey, palette
        case 2: channels = 3; break;          // RGB
        case 4: channels = 2; break;          // grey and alpha
        case 6: channels = 4; break;          // RGBA
        default: return fail(kUnreadable);
    }
    if (depth == 0 || depth > 16 || (depth & (depth - 1)) != 0) return fail(kUnreadable);
    if (beyond_limits(width, height)) return fail(kTooLarge);
    return PngHeader{width, height, data_bytes(width, height, depth * channels)};
}

Result<PngHeader> check_png(std::span<const std::uint8_t> png) {
    if (png.empty()) return fail(kUnreadable);
    ReadFailure failure{};
    png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, on_read_error, on_read_warning);
    if (!reader) return fail(kUnreadable);
    png_infop info = png_create_info_struct(reader);
    MemoryInput input{png.data(), png.size(), 0};
    std::vector<std::uint8_t> row;
    PngHeader header;
    RowsRead read = RowsRead::Unreadable;
    if (info) {
        png_set_read_fn(reader, &input, read_input);
        read = read_rows(reader, info, &row, &header);
    }
    png_destroy_read_struct(&reader, info ? &info : nullptr, nullptr);
    switch (read) {
        case RowsRead::Done: return header;
        case RowsRead::TooLarge: return fail(kTooLarge);
        case RowsRead::Unreadable: break;
    }
    std::string cause = failure.message[0] != '\0' ? std::string(failure.message) : std::string("unknown error");
    return unexpected(Error(std::move(cause)).context(kUnreadable));
}

Result<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
    if (png.empty()) return fail(kUnreadable);
    ImageGuard g;
    if (!png_image_begin_read_from_memory(&g.image, png.data(), png.size())) return png_error(kUnreadable, g.image);
    if (beyond_limits(g.image.width, g.image.height)) return fail(kTooLarge);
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
