#pragma once
// Test support: a private Xvfb (unix socket only, -noreset) that a test
// starts and stops, and running independent X clients such as xclip with
// bounded waits.

#include "base/encoding.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

class Xvfb {
public:
    // Starts a server with one screen of this size; `error()` tells why it
    // is not running.
    Xvfb(unsigned width, unsigned height);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    [[nodiscard]] bool running() const { return !display_.empty(); }
    [[nodiscard]] const std::string& display() const { return display_; }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

struct ToolRun {
    int exit_code = -1;  // -1: did not end in time or could not start
    Bytes out;
};

// Runs `argv` with DISPLAY set, feeding `input`; waits at most `limit` for
// it to end. `keep_output` false sends its output to /dev/null (for tools
// like `xclip -i` that leave a child holding the clipboard).
ToolRun run_tool(const std::vector<std::string>& argv, const std::string& display, const Bytes& input = {},
                 std::chrono::milliseconds limit = std::chrono::seconds(10), bool keep_output = true);

}  // namespace corvane::testing
