#pragma once
// A program started while a test holds descriptors open, as the page's web
// processes are started with every descriptor not closed on exec: what it
// inherits stays open after the test closes it. Killed when it goes.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::testing {

class StartedProgram {
public:
    StartedProgram() {
        char name[] = "sleep", seconds[] = "60";
        char* argv[] = {name, seconds, nullptr};
        if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~StartedProgram() {
        if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
    }
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace corvane::testing
