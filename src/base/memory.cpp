#include "base/memory.hpp"

#include <malloc.h>

namespace corvane {

namespace {
constexpr int kLargeBuffer = 1 << 20;
}  // namespace

void return_large_buffers_when_freed() {
    mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
    mallopt(M_TRIM_THRESHOLD, kLargeBuffer);
}

void release_free_memory() { malloc_trim(0); }

}  // namespace corvane
