#pragma once
// What a running process holds, read from /proc: its resident memory and its
// open descriptors. For tests that prove an attack or a failure leaves a
// program where it was; not a profiler. Header-only.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::network::testing {

struct Resources {
    std::uint64_t rss_kb = 0;
    std::uint64_t fds = 0;
};

// `process` is a pid, or "self".
inline Resources resources_of(const std::string& process) {
    Resources r;
    const std::filesystem::path proc = std::filesystem::path("/proc") / process;
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) r.rss_kb = std::strtoull(line.c_str() + 6, nullptr, 10);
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
