#pragma once
// This process's standard error onto a pipe of one page that the test or
// benchmark reads, or stops reading as a slow terminal or journal does:
// fill() fills it to the brim without blocking, so that the next write to
// standard error waits until read_for() reads. Dropping it puts standard
// error back and reads the pipe to its end, so that a write still waiting
// goes on. Header-only.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace corvane::input::testing {

class StderrPipe {
public:
    StderrPipe() {
        saved_ = ::dup(STDERR_FILENO);
        int fds[2];
        if (::pipe(fds) != 0) return;
        read_end_ = fds[0];
        (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        // A description of its own, which never blocks.
        filler_ = ::open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
    }
    ~StderrPipe() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(filler_);
        char buf[4096];
        while (::read(read_end_, buf, sizeof buf) > 0) {
        }
        ::close(read_end_);
    }
    StderrPipe(const StderrPipe&) = delete;
    StderrPipe& operator=(const StderrPipe&) = delete;

    void fill() const {
        const std::string page(4096, '.');
        while (::write(filler_, page.data(), page.size()) > 0) {
        }
    }
    // Reads whatever comes for `d`.
    void read_for(std::chrono::milliseconds d) const {
        char buf[4096];
        for (const auto until = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < until;) {
            pollfd p{read_end_, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0 && ::read(read_end_, buf, sizeof buf) <= 0) return;
        }
    }

private:
    int saved_ = -1, filler_ = -1, read_end_ = -1;
};

}  // namespace corvane::input::testing
