// Any bytes given to the PNG reader end in a picture of consistent size or
// an error, the check without pixels giving the same verdict; a decoded
// picture encodes and decodes back to itself.

#include "image/png.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    auto image = image::decode_png(std::span(data, size));
    auto checked = image::check_png(std::span(data, size));
    if (!image != !checked || (!image && image.error().message() != checked.error().message())) std::abort();
    if (!image) return 0;
    if (image->pixels.size() != image->byte_count()) std::abort();
    if (image->byte_count() > 4u * 1024 * 1024) return 0;  // keep the round trip quick
    auto again = image::encode_png(*image);
    if (!again) std::abort();
    auto back = image::decode_png(*again);
    if (!back || !(*back == *image)) std::abort();
    return 0;
}
