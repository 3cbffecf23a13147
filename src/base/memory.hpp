#pragma once
// The process's memory after large transfers.

namespace corvane {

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

}  // namespace corvane
