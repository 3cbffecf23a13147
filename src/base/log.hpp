#pragma once
// Logging: one compact line per event through the "corvane" spdlog logger.
// Its lines reach the output on a writer thread of their own (HandOff): a
// thread that logs never waits for whoever reads the output.

#include "base/fmt.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::log {

// Installs the process logger: the filter comes from SPDLOG_LEVEL when set,
// else the default (info). The sinks of a "corvane" logger registered
// before are kept, behind the hand-off. Safe to call more than once.
void init();

std::shared_ptr<spdlog::logger> logger();

// Writes the lines still queued (waiting a few seconds at most for the
// output) and every later line at once on the thread that logs it. It runs
// at exit; a program that ends without exit handlers calls it first.
void finish();

// A sink that hands each line to a writer thread of its own, which writes
// it to `sinks`: a thread that logs never waits for a slow or stopped reader
// of the output (a pipe, a terminal, a journal). Lines keep their order and
// their time. While the writer is held up, at most `limit` lines wait; later
// ones are dropped and counted, and the count is written after the line they
// followed.
class HandOff final : public spdlog::sinks::sink {
public:
    HandOff(std::vector<spdlog::sink_ptr> sinks, std::size_t limit);
    // Writes what is queued first, unless the output stays stopped.
    ~HandOff() override;
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;

    void log(const spdlog::details::log_msg& msg) override;
    // The sinks are flushed once the lines before it are written; no wait.
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    // Waits until every line handed over before the call is written, then
    // flushes the sinks; false when `limit` passed first.
    bool drain(std::chrono::milliseconds limit);
    // Drains; once that succeeded, each later line is written by the thread
    // that logs it.
    void write_inline(std::chrono::milliseconds limit);

    // Around a fork: the queue stands still while the process forks; a
    // child, which has no writer, writes its own lines from then on and
    // leaves the lines queued before to the parent.
    void before_fork();
    void after_fork(bool in_child);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread writer_;
};

template <typename... Args>
void debug(spdlog::format_string_t<Args...> f, Args&&... args) {
    logger()->debug(f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(spdlog::format_string_t<Args...> f, Args&&... args) {
    logger()->info(f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(spdlog::format_string_t<Args...> f, Args&&... args) {
    logger()->warn(f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(spdlog::format_string_t<Args...> f, Args&&... args) {
    logger()->error(f, std::forward<Args>(args)...);
}

}  // namespace corvane::log
