#pragma once
// The process's memory after large transfers.

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane {

// From this size on a transfer (a copy, its message) leaves enough free
// memory behind to be worth handing back.
inline constexpr std::size_t kLargeTransfer = std::size_t{1} << 20;

// From here on a buffer of 4 MB or more is mapped on its own and goes back
// to the system as it is freed, and free memory at the end of an arena is
// handed back from 4 MB on. The allocator otherwise raises both
// bounds to the size of the largest buffer freed so far, after which a large
// copy's buffers stay in the process for good. Process-wide; once, early.
void return_large_buffers_when_freed();

// Hands the allocator's free memory back to the system, every thread's
// arena included: the buffers of a large copy, once freed, stay resident
// in the process otherwise. Costs a walk over the free memory (milliseconds
// at most): call it once a transfer is done, not per message.
void release_free_memory();

// The same once a transfer of `bytes` is done and its buffers are freed,
// only when it was large (kLargeTransfer): a small one leaves next to
// nothing behind, and the walk would cost more than it gives.
void release_free_memory_after(std::size_t bytes);

// Hands the whole pages inside `bytes` back to the system, which reads them
// as zeros from then on: a large buffer that is still to be freed but whose
// content is no longer needed (an image as its message is written) is not
// held whole until then.
void release_pages(std::span<const std::uint8_t> bytes);

// How often free memory was handed back so far (for tests).
std::uint64_t free_memory_releases();

}  // namespace corvane
