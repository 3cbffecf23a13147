#include "clipboard/tests/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace corvane::testing {

namespace {

using Steady = std::chrono::steady_clock;

int remaining_ms(Steady::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// Reaps `pid` within `limit`; false when it is still running.
bool reap(pid_t pid, std::chrono::milliseconds limit, int* status) {
    const auto deadline = Steady::now() + limit;
    for (;;) {
        pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (Steady::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<char*> c_args(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

Xvfb::Xvfb(unsigned width, unsigned height) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::vector<std::string> argv = {
        "Xvfb",     "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
        "-noreset", "-nolock"};
    pid_ = ::fork();
    if (pid_ == 0) {
        ::fcntl(fds[1], F_SETFD, 0);  // the server writes its display number here
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        auto args = c_args(argv);
        ::execvp("Xvfb", args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        error_ = "fork failed";
        return;
    }
    const auto deadline = Steady::now() + std::chrono::seconds(15);
    std::string number;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        char buf[32];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
        if (number.find('\n') != std::string::npos) break;
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) {
        error_ = "Xvfb did not report a display within 15 s (is the xvfb package installed?)";
        return;
    }
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!reap(pid_, std::chrono::seconds(5), &status)) {
        ::kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(5), &status);
    }
}

ToolRun run_tool(const std::vector<std::string>& argv, const std::string& display, const Bytes& input,
                 std::chrono::milliseconds limit, bool keep_output) {
    ToolRun result;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return result;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return result;
    }
    ::signal(SIGPIPE, SIG_IGN);  // a tool that exits early must not end the test
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(keep_output ? out[1] : null, 1);
        ::dup2(null, 2);
        ::setenv("DISPLAY", display.c_str(), 1);
        auto args = c_args(argv);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return result;
    }
    const auto deadline = Steady::now() + limit;
    // Feed and drain together, so that neither pipe fills up.
    std::size_t written = 0;
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    int in_fd = in[1];
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    int out_fd = out[0];
    while ((in_fd >= 0 || out_fd >= 0) && remaining_ms(deadline) > 0) {
        pollfd p[2] = {{out_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (::poll(p, 2, remaining_ms(deadline)) <= 0) break;
        if (out_fd >= 0 && (p[0].revents & (POLLIN | POLLHUP))) {
            char buf[65536];
            ssize_t n = ::read(out_fd, buf, sizeof buf);
            if (n > 0) result.out.insert(result.out.end(), buf, buf + n);
            else {
                ::close(out_fd);
                out_fd = -1;
            }
        }
        if (in_fd >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 || written == input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
    int status = 0;
    if (!reap(pid, std::chrono::milliseconds(remaining_ms(deadline)) + std::chrono::milliseconds(100), &status)) {
        ::kill(pid, SIGKILL);
        reap(pid, std::chrono::seconds(2), &status);
        return result;
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace corvane::testing
