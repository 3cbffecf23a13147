#pragma once
// Ending a thread that an object started, from whichever thread ends the
// object. Not a thread pool or a stop signal: the caller tells the thread to
// end first.

#include <thread>

namespace corvane {

// Waits for `thread`, unless the caller is that very thread (the object's
// last owner went on it): a thread cannot wait for itself, so it is let run
// out on its own instead. Nothing to do for a thread never started.
inline void join_unless_self(std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
}

}  // namespace corvane
