#pragma once
// The computer's interface addresses change rarely but are asked for every
// second or two (publication, beacons, heartbeat, the relay's watcher).
// InterfaceChanges listens to the kernel's notices of link and address
// changes; InterfaceCache keeps a reading until one comes.

#include <functional>
#include <mutex>
#include <optional>

namespace corvane {

class InterfaceChanges {
public:
    InterfaceChanges();
    ~InterfaceChanges();
    InterfaceChanges(const InterfaceChanges&) = delete;
    InterfaceChanges& operator=(const InterfaceChanges&) = delete;

    // Whether links or addresses may have changed since the last call; true
    // the first time, and always when the kernel cannot be listened to.
    bool changed();

private:
    int socket_ = -1;
    bool first_ = true;
};

// A reading (a Result or an optional) taken again only after a change; a
// failed reading is never kept.
template <typename T>
class InterfaceCache {
public:
    explicit InterfaceCache(std::function<T()> read) : read_(std::move(read)) {}

    T get() {
        std::lock_guard lock(mutex_);
        // Notices are taken before reading: a change during the reading
        // leaves one for the next call.
        if (changes_.changed() || !kept_ || !*kept_) kept_ = read_();
        return *kept_;
    }

private:
    std::function<T()> read_;
    std::mutex mutex_;
    InterfaceChanges changes_;
    std::optional<T> kept_;
};

}  // namespace corvane
