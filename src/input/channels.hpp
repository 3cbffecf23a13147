#pragma once
// The queues between the capture hook and the input sender: an unbounded
// queue of (member, input) for keys, buttons, wheel and the screenshot
// request, and two latest-value slots, the pointer for the member and the
// predicted remote-view cursor, where an unsent value is replaced by the
// next. The reader takes them in that fixed order. Writers never block.

#include "protocol/wire/realtime.hpp"
#include "protocol/wire/remote_input.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane::input {

struct ForMember {
    std::string member;
    protocol::RemoteInput input;
    friend bool operator==(const ForMember&, const ForMember&) = default;
};

class SenderChannels {
public:
    struct FromQueue {
        ForMember item;
    };
    struct FromPointer {
        ForMember item;
    };
    struct FromCursor {
        protocol::CursorEvent cursor;
    };
    struct Closed {};
    using Next = std::variant<FromQueue, FromPointer, FromCursor, Closed>;

    // While one lives on a thread, what that thread puts in wakes no reader:
    // the thread sends it itself, and what it cannot send it puts back.
    class Quiet {
    public:
        Quiet() { ++quiet_; }
        ~Quiet() { --quiet_; }
        Quiet(const Quiet&) = delete;
        Quiet& operator=(const Quiet&) = delete;
    };

    void push(ForMember item) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        queue_.push_back(std::move(item));
        wake();
    }
    void set_pointer(ForMember item) {
        std::lock_guard lock(mutex_);
        pointer_ = std::move(item);
        wake();
    }
    void set_cursor(protocol::CursorEvent cursor) {
        std::lock_guard lock(mutex_);
        cursor_ = std::move(cursor);
        wake();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }

    // Waits until there is something to take; false once closed.
    bool wait() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || has_item(); });
        return !closed_;
    }
    // Puts back, to be taken first, what was taken and not sent; a pointer
    // or cursor set since then is newer and stays.
    void put_back(Next next) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (auto* q = std::get_if<FromQueue>(&next)) queue_.push_front(std::move(q->item));
        else if (auto* p = std::get_if<FromPointer>(&next); p && !pointer_) pointer_ = std::move(p->item);
        else if (auto* c = std::get_if<FromCursor>(&next); c && !cursor_) cursor_ = std::move(c->cursor);
        ready_.notify_one();
    }
    // The next thing to send, without waiting; none when nothing is there,
    // Closed once closed.
    std::optional<Next> try_next() {
        std::unique_lock lock(mutex_);
        if (!closed_ && !has_item()) return std::nullopt;
        return take(lock);
    }

private:
    bool has_item() const { return !queue_.empty() || pointer_ || cursor_; }
    void wake() {
        if (quiet_ == 0) ready_.notify_one();
    }
    Next take(std::unique_lock<std::mutex>&) {
        if (closed_) return Closed{};
        if (!queue_.empty()) {
            FromQueue out{std::move(queue_.front())};
            queue_.pop_front();
            return out;
        }
        if (pointer_) return FromPointer{*std::exchange(pointer_, std::nullopt)};
        return FromCursor{*std::exchange(cursor_, std::nullopt)};
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ForMember> queue_;
    std::optional<ForMember> pointer_;
    std::optional<protocol::CursorEvent> cursor_;
    bool closed_ = false;
    static inline thread_local int quiet_ = 0;
};

}  // namespace corvane::input
