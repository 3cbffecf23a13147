#pragma once
// Simulated computers for tests: a thin C++ face of the `testhost` tool. Hosts
// start in the constructor's factory and are torn down in the destructor; a
// test killed by a signal is cleaned up by the tool's watchdog, which ends the
// run once this process is gone. Not a process library: it runs programs in
// hosts and reads their output, nothing more.

#include "base/result.hpp"

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testhost {

using Seconds = std::chrono::duration<double>;

struct Options {
    std::vector<std::string> hosts = {};          // names: lowercase letters and digits
    std::vector<std::string> without_avahi = {};  // hosts that start with no avahi-daemon
    std::optional<std::string> xvfb = {};         // "WxH": an Xvfb per host
    bool two_monitors = false;                    // two RandR monitors on each Xvfb
    bool session_bus = false;                     // a session D-Bus per host
    bool desktop = false;                         // openbox and xcompmgr on each Xvfb
};

// Why simulated computers cannot run on this machine, or none when they can.
std::optional<std::string> unavailable();

// The path of the `testhost` tool.
std::string tool_path();

// A spawned program's standard input: /dev/null, or a pipe that
// Process::write_line writes to.
enum class Input { Null, Pipe };

// A program running inside a host. Its standard output and error are read
// into lines as they come; it is ended (TERM, then KILL) when dropped.
class Process {
public:
    Process(pid_t pid, int output_fd, std::string what, int input_fd = -1);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The first line (from the start) that `match` accepts, waiting at most
    // `limit`; an error naming `what` and the output so far otherwise.
    Result<std::string> wait_for_line(const std::function<bool(const std::string&)>& match, Seconds limit,
                                      const std::string& what = "expected line");
    std::vector<std::string> lines() const;
    // One line (a newline is added) to its standard input (Input::Pipe).
    Status write_line(std::string line);
    // Waits for the exit status (limit bounded); kills the program when the limit passes.
    Result<int> wait(Seconds limit);
    void terminate();
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    void read_loop(int fd);

    pid_t pid_;
    int input_ = -1;
    std::string what_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool closed_ = false;
    std::optional<int> status_;
    std::thread reader_;
};

struct Output {
    int status = -1;
    std::string text;  // standard output and error together
};

class Hosts {
public:
    static Result<std::unique_ptr<Hosts>> start(const Options& options);
    ~Hosts();
    Hosts(const Hosts&) = delete;
    Hosts& operator=(const Hosts&) = delete;

    [[nodiscard]] const std::string& run_id() const { return run_; }
    [[nodiscard]] const std::vector<std::string>& names() const { return names_; }
    std::string address(const std::string& host) const;
    std::string display(const std::string& host) const;

    // Runs a program inside a host to its end (at most `limit`).
    Result<Output> run(const std::string& host, const std::vector<std::string>& argv, Seconds limit = Seconds(30));
    // Starts a program inside a host; its environment carries the host's
    // DISPLAY and session bus when there are any.
    Result<std::unique_ptr<Process>> spawn(const std::string& host, const std::vector<std::string>& argv,
                                           Input input = Input::Null);

    // Runs `work` on a thread of this process that has entered the host's
    // network namespace, and waits for it: what it opens, and the threads it
    // starts, stay there (a test relay serving the hosts, say).
    Status in_network(const std::string& host, const std::function<void()>& work) const;

    Status avahi(const std::string& host, bool running);
    Status cut(const std::string& a, const std::string& b);
    Status restore(const std::string& a, const std::string& b);
    // Gives `host` a second interface `name` with `cidr` ("10.99.0.1/24")
    // that reaches no other host: running, or up without carrier.
    enum class Link { Running, NoCarrier };
    Status add_link(const std::string& host, const std::string& name, const std::string& cidr, Link link);

    // Tears everything down now; the destructor does it otherwise.
    void down();

private:
    Hosts(std::string run, std::vector<std::string> names) : run_(std::move(run)), names_(std::move(names)) {}
    std::string info(const std::string& host, const std::string& key) const;

    std::string run_;
    std::vector<std::string> names_;
    bool down_ = false;
};

// Runs a program on this machine (outside any host) and returns its output.
Result<Output> run_tool(const std::vector<std::string>& argv, Seconds limit = Seconds(60));

}  // namespace corvane::testhost
