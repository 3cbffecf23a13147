#pragma once
// What the fakes were asked to do, in order: each call by its operation's name
// with its argument as text, and each user-interface event with its compact
// JSON payload. One record per core, shared by that core's fakes, so a test
// reads the order of calls across them.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fakes {

struct Call {
    std::string what;
    std::string detail;  // "" when the operation has no argument
    friend bool operator==(const Call&, const Call&) = default;
};

struct Event {
    std::string name;
    std::string payload;
};

class Record {
public:
    void add_call(std::string what, std::string detail = {});
    void add_event(std::string name, std::string payload);
    [[nodiscard]] std::vector<Call> calls() const;
    // The details of the calls named `what`, in order.
    [[nodiscard]] std::vector<std::string> calls(std::string_view what) const;
    [[nodiscard]] std::vector<Event> events() const;
    [[nodiscard]] std::size_t count_calls(std::string_view what) const;
    [[nodiscard]] std::size_t count_events(std::string_view name) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<Event> events_;
};

}  // namespace corvane::fakes
