#pragma once
// What a running process holds, read from /proc: its resident memory and its
// open descriptors. For tests that prove an attack or a failure leaves a
// program where it was; not a profiler. Header-only.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace corvane::network::testing {

struct Resources {
    std::uint64_t rss_kb = 0;
    std::uint64_t fds = 0;
    std::uint64_t cpu_ms = 0;       // user and system time so far
    std::uint64_t peak_rss_kb = 0;  // the most since the start, or since it was reset
};

// `process` is a pid, or "self".
inline Resources resources_of(const std::string& process) {
    Resources r;
    const std::filesystem::path proc = std::filesystem::path("/proc") / process;
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) r.rss_kb = std::strtoull(line.c_str() + 6, nullptr, 10);
        else if (line.starts_with("VmHWM:")) r.peak_rss_kb = std::strtoull(line.c_str() + 6, nullptr, 10);
    // Fields 14 and 15 of stat, after the command name in parentheses.
    std::ifstream stat(proc / "stat");
    std::string line;
    std::getline(stat, line);
    if (auto close = line.rfind(')'); close != std::string::npos) {
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        std::uint64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
            if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
        }
        const long ticks = ::sysconf(_SC_CLK_TCK);
        if (ticks > 0) r.cpu_ms = (utime + stime) * 1000 / static_cast<std::uint64_t>(ticks);
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(proc / "fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++r.fds;
    return r;
}

// Whether `now` holds no more than what `before` held, give or take what a
// program's caches and pools may keep: a few descriptors, some memory.
inline bool flat(const Resources& before, const Resources& now) {
    return now.fds > 0 && now.fds <= before.fds + 8 && now.rss_kb <= before.rss_kb + 48 * 1024;
}

}  // namespace corvane::network::testing
