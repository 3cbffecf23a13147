#include "base/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace corvane {

namespace {
// Above a screen frame's JPEG, which is made and freed frame after frame.
constexpr int kLargeBuffer = 4 << 20;
}  // namespace

void return_large_buffers_when_freed() {
    mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
    mallopt(M_TRIM_THRESHOLD, kLargeBuffer);
}

namespace {
std::atomic<std::uint64_t> releases{0};
}  // namespace

void release_free_memory() {
    releases.fetch_add(1, std::memory_order_relaxed);
    malloc_trim(0);
}

void release_free_memory_after(std::size_t bytes) {
    if (bytes >= kLargeTransfer) release_free_memory();
}

void release_pages(std::span<const std::uint8_t> bytes) {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + bytes.size()) & ~(page - 1);
    // The pages lie wholly inside the buffer: no other allocation shares them.
    if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

std::uint64_t free_memory_releases() { return releases.load(std::memory_order_relaxed); }

}  // namespace corvane
