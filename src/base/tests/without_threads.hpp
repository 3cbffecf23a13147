#pragma once
// Runs a piece of a test where the system refuses every new thread: in a
// child process, as a user whose process limit is 0 (root is exempt).

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <system_error>

namespace corvane::testing {

// What the system says when it refuses a thread.
inline std::string thread_refused_message() { return std::error_code(EAGAIN, std::system_category()).message(); }

// The exit status of `work` run so; 4 when it threw, 3 when the child could
// not be set up, -1 when a signal ended it (a failure is added for that).
// Needs root. No exit handlers run in the child: the sanitizer's leak check
// would need a thread too.
inline int exit_status_without_threads(const std::function<int()>& work) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
        try {
            _exit(work());
        } catch (...) {
            _exit(4);
        }
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "the child ended with signal " << WTERMSIG(status);
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace corvane::testing
