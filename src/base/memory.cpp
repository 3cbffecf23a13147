#include "base/memory.hpp"

#include <malloc.h>

namespace corvane {

namespace {
// Above a screen frame's JPEG, which is made and freed frame after frame.
constexpr int kLargeBuffer = 4 << 20;
}  // namespace

void return_large_buffers_when_freed() {
    mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
    mallopt(M_TRIM_THRESHOLD, kLargeBuffer);
}

void release_free_memory() { malloc_trim(0); }

}  // namespace corvane
