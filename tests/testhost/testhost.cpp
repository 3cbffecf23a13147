#include "testhost.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace corvane::testhost {

namespace {

using Clock = std::chrono::steady_clock;

// Runs (for signal handlers) while a run is up: the tool's path and run ids.
constexpr std::size_t kMaxRuns = 8;
char g_tool[4096];
std::array<std::array<char, 8>, kMaxRuns> g_runs{};
std::atomic<bool> g_handlers{false};

void teardown_on_signal(int sig) {
    for (auto& run : g_runs) {
        if (run[0] == 0) continue;
        pid_t child = fork();
        if (child == 0) {
            char down[] = "down";
            char* argv[] = {g_tool, down, run.data(), nullptr};
            execv(g_tool, argv);
            _exit(127);
        }
        if (child > 0) waitpid(child, nullptr, 0);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void remember(const std::string& run, bool add) {
    for (auto& slot : g_runs) {
        if (add && slot[0] == 0) {
            std::memcpy(slot.data(), run.c_str(), std::min(run.size() + 1, slot.size()));
            slot.back() = 0;
            break;
        }
        if (!add && run == slot.data()) slot[0] = 0;
    }
    if (add && !g_handlers.exchange(true)) {
        auto path = tool_path();
        std::memcpy(g_tool, path.c_str(), std::min(path.size() + 1, sizeof g_tool));
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, teardown_on_signal);
    }
}

struct Child {
    pid_t pid = -1;
    int output = -1;
    int input = -1;  // with Input::Pipe
};

// Starts argv with stdout and stderr on one pipe and stdin from /dev/null or
// from a pipe of its own.
Result<Child> start_child(const std::vector<std::string>& argv, Input input = Input::Null) {
    if (argv.empty()) return fail("no program to run");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return failf("pipe failed: {}", std::strerror(errno));
    int in[2] = {-1, -1};
    if (input == Input::Pipe && pipe2(in, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return failf("pipe failed: {}", std::strerror(errno));
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {fds[0], fds[1], in[0], in[1]})
            if (fd >= 0) close(fd);
        return failf("fork failed: {}", std::strerror(errno));
    }
    if (pid == 0) {
        dup2(in[0] >= 0 ? in[0] : open("/dev/null", O_RDONLY), 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        // Nothing else of the test: a listener it holds (a test relay) must
        // close when the test closes it, not live on in a program started later.
        close_range(3, ~0U, 0);
        // A child of its own process group, so that a terminal's ^C reaches the
        // test first; the test's handlers then end the run.
        setpgid(0, 0);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    if (in[0] >= 0) close(in[0]);
    return Child{pid, fds[0], in[1]};
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

std::string tool_path() {
    if (const char* env = std::getenv("CORVANE_TESTHOST")) return env;
    return CORVANE_TESTHOST_TOOL;
}

std::optional<std::string> unavailable() {
    if (geteuid() != 0) return "simulated computers need root (network namespaces)";
    for (const char* tool : {"ip", "nsenter", "unshare", "dbus-daemon"}) {
        auto found = run_tool({"sh", "-c", std::string("command -v ") + tool}, Seconds(10));
        if (!found || found->status != 0) return std::string(tool) + " is not installed";
    }
    auto netns = run_tool({"ip", "netns", "list"}, Seconds(10));
    if (!netns || netns->status != 0) return "ip netns is not available here";
    return std::nullopt;
}

Result<Output> run_tool(const std::vector<std::string>& argv, Seconds limit) {
    TRY_ASSIGN(Child child, start_child(argv));
    Output out;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    bool open = true;
    while (open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{child.output, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[4096];
        ssize_t got = read(child.output, buf, sizeof buf);
        if (got <= 0) open = false;
        else out.text.append(buf, static_cast<std::size_t>(got));
    }
    close(child.output);
    int status = 0;
    if (open) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        return failf("`{}` did not finish within {:.0f} s; output so far: {}", joined(argv), limit.count(), out.text);
    }
    // The output closed; the program ends soon after (bounded all the same).
    for (int i = 0; i < 1000; ++i) {
        pid_t r = waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) break;
        if (i == 999) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
        }
        usleep(10'000);
    }
    out.status = exit_code(status);
    return out;
}

// ---------------------------------------------------------------- Process

Process::Process(pid_t pid, int output_fd, std::string what, int input_fd)
    : pid_(pid), input_(input_fd), what_(std::move(what)) {
    reader_ = std::thread([this, output_fd] { read_loop(output_fd); });
}

Process::~Process() {
    if (input_ >= 0) close(input_);
    terminate();
    if (reader_.joinable()) reader_.join();
}

Status Process::write_line(std::string line) {
    if (input_ < 0) return failf("{}: its input is not a pipe", what_);
    line.push_back('\n');
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::write(input_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failf("{}: could not write to its input: {}", what_, std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void Process::read_loop(int fd) {
    std::string partial;
    char buf[4096];
    while (true) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        partial.append(buf, static_cast<std::size_t>(got));
        std::size_t nl;
        std::lock_guard lock(mutex_);
        while ((nl = partial.find('\n')) != std::string::npos) {
            lines_.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    if (!partial.empty()) lines_.push_back(partial);
    closed_ = true;
    changed_.notify_all();
}

Result<std::string> Process::wait_for_line(const std::function<bool(const std::string&)>& match, Seconds limit,
                                           const std::string& what) {
    std::unique_lock lock(mutex_);
    std::size_t checked = 0;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    while (true) {
        for (; checked < lines_.size(); ++checked)
            if (match(lines_[checked])) return lines_[checked];
        if (closed_ || !changed_.wait_until(lock, deadline, [&] { return closed_ || checked < lines_.size(); })) {
            if (checked < lines_.size()) continue;
            std::string tail;
            for (const auto& l : lines_) tail += "\n  " + l;
            return failf("{}: no {} within {:.1f} s{}; output:{}", what_, what, limit.count(),
                         closed_ ? " (output closed)" : "", tail);
        }
    }
}

std::vector<std::string> Process::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

Result<int> Process::wait(Seconds limit) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    while (!status_) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = exit_code(status);
            break;
        }
        if (Clock::now() >= deadline) {
            terminate();
            return failf("{} did not end within {:.1f} s", what_, limit.count());
        }
        usleep(10'000);
    }
    return *status_;
}

void Process::terminate() {
    if (status_) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = exit_code(status);
            return;
        }
        usleep(10'000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    status_ = exit_code(status);
}

// ---------------------------------------------------------------- Hosts

Result<std::unique_ptr<Hosts>> Hosts::start(const Options& options) {
    std::vector<std::string> argv{tool_path(), "up", "--owner", std::to_string(getpid())};
    for (const auto& h : options.without_avahi) argv.insert(argv.end(), {"--no-avahi", h});
    if (options.xvfb) argv.insert(argv.end(), {"--xvfb", *options.xvfb});
    if (options.two_monitors) argv.insert(argv.end(), {"--monitors", "2"});
    if (options.session_bus) argv.push_back("--session-bus");
    if (options.desktop) argv.push_back("--desktop");
    argv.insert(argv.end(), options.hosts.begin(), options.hosts.end());
    // A guard against a hang: each daemon has the script's own limit to come
    // up, and on a busy machine a rig of two took over 40 s.
    TRY_ASSIGN(Output out, run_tool(argv, Seconds(90.0 + 15.0 * static_cast<double>(options.hosts.size()))));
    if (out.status != 0) return failf("testhost up failed ({}): {}", out.status, trimmed(out.text));
    auto run = trimmed(out.text);
    if (auto nl = run.rfind('\n'); nl != std::string::npos) run = run.substr(nl + 1);
    remember(run, true);
    return std::unique_ptr<Hosts>(new Hosts(run, options.hosts));
}

Hosts::~Hosts() { down(); }

void Hosts::down() {
    if (down_) return;
    down_ = true;
    (void)run_tool({tool_path(), "down", run_}, Seconds(60));
    remember(run_, false);
}

std::string Hosts::info(const std::string& host, const std::string& key) const {
    auto out = run_tool({tool_path(), "info", run_, host, key}, Seconds(10));
    return out && out->status == 0 ? trimmed(out->text) : std::string();
}

std::string Hosts::address(const std::string& host) const { return info(host, "address"); }
std::string Hosts::display(const std::string& host) const { return info(host, "display"); }

Status Hosts::in_network(const std::string& host, const std::function<void()>& work) const {
    const std::string anchor = info(host, "pid");
    if (anchor.empty()) return fail("no host " + host);
    const int fd = ::open(("/proc/" + anchor + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("network namespace of {}: {}", host, std::strerror(errno)));
    int entered = 0;
    // A thread of its own: this one stays where it was.
    std::thread([&] {
        entered = ::setns(fd, CLONE_NEWNET) == 0 ? 0 : errno;
        if (entered == 0) work();
    }).join();
    ::close(fd);
    if (entered != 0) return fail(fmt::format("entering the network of {}: {}", host, std::strerror(entered)));
    return {};
}

Result<Output> Hosts::run(const std::string& host, const std::vector<std::string>& argv, Seconds limit) {
    std::vector<std::string> full{tool_path(), "run", run_, host, "--env", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_tool(full, limit);
}

Result<std::unique_ptr<Process>> Hosts::spawn(const std::string& host, const std::vector<std::string>& argv,
                                              Input input) {
    std::vector<std::string> full{tool_path(), "run", run_, host, "--env", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    TRY_ASSIGN(Child child, start_child(full, input));
    return std::make_unique<Process>(child.pid, child.output, fmt::format("`{}` on {}", joined(argv), host),
                                     child.input);
}

namespace {
Status checked(Result<Output> out, const std::string& what) {
    if (!out) return unexpected(std::move(out).error().context(what));
    if (out->status != 0) return failf("{} failed ({}): {}", what, out->status, trimmed(out->text));
    return {};
}
}  // namespace

Status Hosts::avahi(const std::string& host, bool running) {
    return checked(run_tool({tool_path(), "avahi", run_, host, running ? "start" : "stop"}),
                   "avahi " + std::string(running ? "start" : "stop") + " on " + host);
}

Status Hosts::cut(const std::string& a, const std::string& b) {
    return checked(run_tool({tool_path(), "cut", run_, a, b}), "cut " + a + " " + b);
}

Status Hosts::add_link(const std::string& host, const std::string& name, const std::string& cidr, Link link) {
    return checked(run_tool({tool_path(), "link", run_, host, name, cidr, link == Link::Running ? "up" : "nocarrier"}),
                   "link " + name + " on " + host);
}

Status Hosts::restore(const std::string& a, const std::string& b) {
    return checked(run_tool({tool_path(), "restore", run_, a, b}), "restore " + a + " " + b);
}

}  // namespace corvane::testhost
