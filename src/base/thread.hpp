#pragma once
// Naming a thread, and ending a thread that an object started, from
// whichever thread ends the object. Not a thread pool or a stop signal: the
// caller tells the thread to end first.

#include "base/result.hpp"

#include <pthread.h>

#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>

namespace corvane {

// Names the calling thread as `top`, `ps -L` and debuggers show it. Linux
// refuses a name of more than 15 characters, leaving the thread named as
// the process: such a name does not compile.
template <std::size_t N>
void name_this_thread(const char (&name)[N]) {
    static_assert(N <= 16, "a thread name has at most 15 characters");
    pthread_setname_np(pthread_self(), name);
}

// Waits for `thread`, unless the caller is that very thread (the object's
// last owner went on it): a thread cannot wait for itself, so it is let run
// out on its own instead. Nothing to do for a thread never started.
inline void join_unless_self(std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
}

// Starts `body` on a new thread in `thread`; a thread the system cannot
// start (too many, no memory) is the system's message, never an exception.
template <typename F>
Status start_thread(std::thread& thread, F&& body) {
    try {
        thread = std::thread(std::forward<F>(body));
    } catch (const std::system_error& e) {
        return fail(e.code().message());
    }
    return {};
}

}  // namespace corvane
