#include "video/bands.hpp"

#include "base/thread.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::video {

namespace {

struct Job {
    Job(std::size_t n, const std::function<void(std::size_t)>& w) : count(n), work(w) {}
    const std::size_t count;
    const std::function<void(std::size_t)>& work;  // valid until `done` reaches `count`
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};

    // Works bands until none is left; whoever runs out first may still see
    // others' bands in progress.
    void help() {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            work(i);
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) done.notify_all();
        }
    }
};

class Pool {
public:
    explicit Pool(std::size_t helpers) {
        for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { serve(); });
    }
    // Never destroyed: helpers may still sleep on the queue at exit.
    Pool(const Pool&) = delete;

    [[nodiscard]] std::size_t helpers() const { return threads_.size(); }

    void run(std::size_t count, const std::function<void(std::size_t)>& work) {
        auto job = std::make_shared<Job>(count, work);
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(job);
        }
        wake_.notify_all();
        job->help();
        withdraw(job);
        // Only bands that helpers took before the last one was handed out remain.
        for (std::size_t d; (d = job->done.load(std::memory_order_acquire)) != count;)
            job->done.wait(d, std::memory_order_acquire);
    }

private:
    void serve() {
        name_this_thread("corvane-frame");
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !jobs_.empty(); });
                job = jobs_.front();
            }
            job->help();
            withdraw(job);
        }
    }

    // A job with no band left to hand out leaves the queue.
    void withdraw(const std::shared_ptr<Job>& job) {
        std::lock_guard lock(mutex_);
        std::erase(jobs_, job);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> jobs_;
    std::vector<std::thread> threads_;
};

// The processors this process may run on, which a container or affinity
// mask can make fewer than the machine has.
std::size_t processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

Pool& pool() {
    static Pool* p = new Pool(std::min<std::size_t>(3, processors() - 1));
    return *p;
}

}  // namespace

void run_bands(std::size_t count, const std::function<void(std::size_t)>& work) {
    if (count == 0) return;
    if (count == 1 || pool().helpers() == 0) {
        for (std::size_t i = 0; i < count; ++i) work(i);
        return;
    }
    pool().run(count, work);
}

std::size_t band_helpers() { return pool().helpers(); }

}  // namespace corvane::video
