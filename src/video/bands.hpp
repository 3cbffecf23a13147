#pragma once
// Splitting one frame's work into bands over a few threads: a small pool of
// helpers, started once for the process, that join whatever frame is being
// worked on while the calling thread works on it too. Not a general task
// queue: the caller waits only for bands of its own frame that a helper has
// already begun, so a busy or absent pool never delays it by more than one
// band.

#include <cstddef>
#include <functional>

namespace corvane::video {

// Runs `work(0)` to `work(count - 1)`, each exactly once, on this thread and
// on idle helpers, and returns when all have finished. Bands are taken in
// increasing order. `work` must not throw.
void run_bands(std::size_t count, const std::function<void(std::size_t)>& work);

// The number of helper threads (0 on a single processor, at most 3).
std::size_t band_helpers();

}  // namespace corvane::video
