// The log's hand-off to its writer: a thread that logs never waits for an
// output that stopped taking lines; the lines come out whole, in order and
// with a count of those dropped while the output stood still; a flush
// follows the lines before it; the end of the process writes what waits,
// and a forked child writes its own.

#include "base/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::log {
namespace {

using namespace std::chrono_literals;

// An output the test stops and starts again, as a reader of a pipe that
// stops reading does: a line given to it while it is stopped waits.
class Output final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void stop() { set(true); }
    void go() { set(false); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(gate_);
        return lines_;
    }
    // Lines it had been given when each flush came.
    std::vector<std::size_t> flushed_at() const {
        std::lock_guard lock(gate_);
        return flushes_;
    }
    bool holding_a_line() const {
        std::lock_guard lock(gate_);
        return waiting_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::unique_lock lock(gate_);
        waiting_ = true;
        opened_.wait(lock, [&] { return !stopped_; });
        waiting_ = false;
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {
        std::lock_guard lock(gate_);
        flushes_.push_back(lines_.size());
    }

private:
    void set(bool stopped) {
        std::lock_guard lock(gate_);
        stopped_ = stopped;
        opened_.notify_all();
    }
    mutable std::mutex gate_;
    std::condition_variable opened_;
    bool stopped_ = false, waiting_ = false;
    std::vector<std::string> lines_;
    std::vector<std::size_t> flushes_;
};

// Whether `done` holds within a few seconds.
bool soon(const std::function<bool()>& done) {
    for (int i = 0; i < 10'000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(fmt::format("line {}", i));
    return out;
}

struct Rig {
    explicit Rig(std::size_t limit) : hand_off(std::make_shared<HandOff>(std::vector<spdlog::sink_ptr>{out}, limit)) {}
    std::shared_ptr<Output> out = std::make_shared<Output>();
    std::shared_ptr<HandOff> hand_off;
    spdlog::logger logger{"test", hand_off};
};

TEST(LogHandOff, ALoggingThreadNeverWaitsForAStoppedOutput) {
    Rig rig(100);
    rig.out->stop();
    std::atomic<int> logged{0};
    std::thread logging([&] {
        for (int i = 0; i < 50; ++i) {
            rig.logger.info("line {}", i);
            ++logged;
        }
    });
    EXPECT_TRUE(soon([&] { return logged == 50; })) << "the logging thread waited for the output, after "
                                                     << logged << " lines";
    rig.out->go();
    logging.join();
    ASSERT_TRUE(rig.hand_off->drain(10s));
    EXPECT_EQ(rig.out->lines(), numbered(0, 50));
}

// The writer holds line 0 while the output stands still, 8 lines wait, the
// other 11 are dropped and said after the last that waited; later lines
// come as before.
TEST(LogHandOff, LinesPastTheLimitAreDroppedAndCounted) {
    Rig rig(8);
    rig.out->stop();
    rig.logger.info("line 0");
    ASSERT_TRUE(soon([&] { return rig.out->holding_a_line(); }));
    for (int i = 1; i < 20; ++i) rig.logger.info("line {}", i);
    rig.out->go();
    ASSERT_TRUE(rig.hand_off->drain(10s));
    rig.logger.info("line 20");
    ASSERT_TRUE(rig.hand_off->drain(10s));
    auto expected = numbered(0, 9);
    expected.push_back("11 log lines were dropped: the log output was not read while they came");
    expected.push_back("line 20");
    EXPECT_EQ(rig.out->lines(), expected);
}

// A flush asked for after three lines reaches the output after them, with
// nobody waiting for it; at the end every line waiting is written, and
// later ones are written at once.
TEST(LogHandOff, FlushesFollowTheirLinesAndTheEndWritesWhatWaits) {
    Rig rig(100);
    for (int i = 0; i < 3; ++i) rig.logger.info("line {}", i);
    rig.logger.flush();
    EXPECT_TRUE(soon([&] {
        const auto f = rig.out->flushed_at();
        return !f.empty() && f.front() == 3;
    })) << "the flush did not follow its lines";

    rig.out->stop();
    for (int i = 3; i < 10; ++i) rig.logger.info("line {}", i);
    std::thread ending([&] { rig.hand_off->write_inline(10s); });
    ASSERT_TRUE(soon([&] { return rig.out->holding_a_line(); }));
    rig.out->go();
    ending.join();
    EXPECT_EQ(rig.out->lines(), numbered(0, 10));
    rig.logger.info("line 10");
    EXPECT_EQ(rig.out->lines(), numbered(0, 11)) << "a line after the end waited";
}

// A child forked from a process that logs has no writer of its own: it
// writes its lines itself, and they reach its output though it ends at once.
TEST(LogHandOff, AForkedChildWritesItsOwnLines) {
    init();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        info("a line of the child's");
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_NE(text.find("a line of the child's"), std::string::npos) << "the child wrote: " << text;
}

}  // namespace
}  // namespace corvane::log
