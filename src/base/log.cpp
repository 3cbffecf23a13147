#include "base/log.hpp"

#include "base/thread.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>

#include <pthread.h>

namespace corvane::log {

namespace {

// Lines that wait for a stopped output before later ones are dropped: a
// few minutes of a busy program's log, about a megabyte.
constexpr std::size_t kQueueLimit = 4096;
// How long the end of the process waits for the output to take what is queued.
constexpr std::chrono::seconds kExitWait{5};

}  // namespace

struct HandOff::Shared {
    struct Line {
        spdlog::details::log_msg_buffer msg;
        std::size_t dropped_after = 0;
        bool flush_after = false;
    };

    std::vector<spdlog::sink_ptr> sinks;
    std::size_t limit = 0;

    std::mutex mutex;  // all below
    std::condition_variable changed;
    std::deque<Line> queue;
    std::uint64_t handed = 0, written = 0;
    bool flush_now = false;
    bool stop = false;
    bool inline_writes = false;

    // Held while the sinks write or change their pattern.
    std::mutex writing;

    void write(const spdlog::details::log_msg& msg, std::size_t dropped) {
        for (const auto& sink : sinks)
            if (sink->should_log(msg.level)) sink->log(msg);
        if (dropped == 0) return;
        const std::string text =
            fmt::format("{} log lines were dropped: the log output was not read while they came", dropped);
        const spdlog::details::log_msg notice(msg.logger_name, spdlog::level::warn, text);
        for (const auto& sink : sinks)
            if (sink->should_log(notice.level)) sink->log(notice);
    }
    void flush_sinks() {
        for (const auto& sink : sinks) sink->flush();
    }

    // One line (or a flush) off the queue at a time, written outside the
    // queue's lock, so that the thread that logs meanwhile never waits.
    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stop || flush_now || !queue.empty(); });
            if (queue.empty() && !flush_now) return;
            std::optional<Line> line;
            if (!queue.empty()) {
                line.emplace(std::move(queue.front()));
                queue.pop_front();
            }
            const bool flush = std::exchange(flush_now, false) || (line && line->flush_after);
            lock.unlock();
            {
                std::lock_guard w(writing);
                if (line) write(line->msg, line->dropped_after);
                if (flush) flush_sinks();
            }
            lock.lock();
            if (line) ++written;
            changed.notify_all();
        }
    }
};

HandOff::HandOff(std::vector<spdlog::sink_ptr> sinks, std::size_t limit) : shared_(std::make_shared<Shared>()) {
    shared_->sinks = std::move(sinks);
    shared_->limit = std::max<std::size_t>(limit, 1);
    writer_ = std::thread([shared = shared_] {
        name_this_thread("corvane-log");
        shared->run();
    });
}

HandOff::~HandOff() {
    const bool drained = drain(kExitWait);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
        shared_->changed.notify_all();
    }
    // A writer stuck in a stopped output keeps what it writes to alive.
    if (drained) writer_.join();
    else writer_.detach();
}

void HandOff::log(const spdlog::details::log_msg& msg) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    if (s.inline_writes) {
        lock.unlock();
        std::lock_guard w(s.writing);
        s.write(msg, 0);
        return;
    }
    if (s.queue.size() >= s.limit) {
        ++s.queue.back().dropped_after;
        return;
    }
    s.queue.push_back({spdlog::details::log_msg_buffer(msg)});
    ++s.handed;
    s.changed.notify_one();
}

void HandOff::flush() {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    if (s.inline_writes) {
        lock.unlock();
        std::lock_guard w(s.writing);
        s.flush_sinks();
        return;
    }
    if (s.queue.empty()) s.flush_now = true;
    else s.queue.back().flush_after = true;
    s.changed.notify_one();
}

void HandOff::set_pattern(const std::string& pattern) {
    std::lock_guard w(shared_->writing);
    for (const auto& sink : shared_->sinks) sink->set_pattern(pattern);
}

void HandOff::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    std::lock_guard w(shared_->writing);
    for (const auto& sink : shared_->sinks) sink->set_formatter(formatter->clone());
}

bool HandOff::drain(std::chrono::milliseconds limit) {
    Shared& s = *shared_;
    {
        std::unique_lock lock(s.mutex);
        const std::uint64_t target = s.handed;
        if (!s.changed.wait_for(lock, limit, [&] { return s.written >= target; })) return false;
    }
    std::lock_guard w(s.writing);
    s.flush_sinks();
    return true;
}

void HandOff::write_inline(std::chrono::milliseconds limit) {
    if (!drain(limit)) return;
    std::lock_guard lock(shared_->mutex);
    // Whatever came while draining goes first.
    if (shared_->written == shared_->handed) shared_->inline_writes = true;
}

void HandOff::before_fork() { shared_->mutex.lock(); }

void HandOff::after_fork(bool in_child) {
    Shared& s = *shared_;
    if (in_child) {
        // The writer that may have held it is not in the child.
        new (&s.writing) std::mutex;
        s.queue.clear();
        s.written = s.handed;
        s.flush_now = false;
        s.inline_writes = true;
    }
    s.mutex.unlock();
}

namespace {
std::once_flag once;
std::shared_ptr<spdlog::logger> instance;
std::shared_ptr<HandOff> hand_off;

void make() {
    instance = spdlog::get("corvane");
    std::vector<spdlog::sink_ptr> sinks;
    if (instance) sinks = instance->sinks();
    else sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    hand_off = std::make_shared<HandOff>(std::move(sinks), kQueueLimit);
    if (instance) {
        instance->sinks() = {hand_off};
    } else {
        instance = std::make_shared<spdlog::logger>("corvane", hand_off);
        spdlog::register_logger(instance);
    }
    instance->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc);
    instance->set_level(spdlog::level::info);
    // SPDLOG_LEVEL (for example "corvane=debug") replaces the default filter.
    spdlog::cfg::load_env_levels();
    // After the sinks' own statics: they are still there when it runs.
    std::atexit(finish);
    pthread_atfork([] { hand_off->before_fork(); }, [] { hand_off->after_fork(false); },
                   [] { hand_off->after_fork(true); });
}
}  // namespace

void init() { std::call_once(once, make); }

std::shared_ptr<spdlog::logger> logger() {
    init();
    return instance;
}

void finish() {
    init();
    hand_off->write_inline(kExitWait);
}

}  // namespace corvane::log
