#pragma once
// A value that can be reached only through its lock. lock() gives exclusive
// access; on a reader-writer lock read() gives shared access and write()
// exclusive access. The handle keeps the lock until it goes out of scope.

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace corvane::core {

template <typename T, typename Lock>
class Locked {
public:
    Locked(T& value, Lock lock) : value_(&value), lock_(std::move(lock)) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

private:
    T* value_;
    Lock lock_;
};

template <typename T, typename Mutex = std::mutex>
class Guarded {
public:
    static constexpr bool kShared = std::is_same_v<Mutex, std::shared_mutex>;

    template <typename... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Exclusive access (the only form for a plain mutex).
    Locked<T, std::unique_lock<Mutex>> lock() { return {value_, std::unique_lock<Mutex>(mutex_)}; }
    // Exclusive access for reading through a const owner.
    Locked<const T, std::unique_lock<Mutex>> lock() const { return {value_, std::unique_lock<Mutex>(mutex_)}; }
    Locked<T, std::unique_lock<Mutex>> write() requires kShared { return lock(); }
    // Shared access for readers.
    Locked<const T, std::shared_lock<Mutex>> read() const requires kShared {
        return {value_, std::shared_lock<Mutex>(mutex_)};
    }

    // Runs f on the value under the lock and returns what f returns.
    template <typename F>
    decltype(auto) with(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <typename F>
    decltype(auto) with(F&& f) const {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(static_cast<const T&>(value_));
    }
    template <typename F>
    decltype(auto) with_read(F&& f) const requires kShared {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(static_cast<const T&>(value_));
    }

private:
    mutable Mutex mutex_;
    T value_;
};

}  // namespace corvane::core
