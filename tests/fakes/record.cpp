#include "tests/fakes/record.hpp"

#include <algorithm>

namespace corvane::fakes {

void Record::add_call(std::string what, std::string detail) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(what), std::move(detail)});
}

void Record::add_event(std::string name, std::string payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(name), std::move(payload)});
}

std::vector<Call> Record::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> Record::calls(std::string_view what) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> details;
    for (const auto& c : calls_)
        if (c.what == what) details.push_back(c.detail);
    return details;
}

std::vector<Event> Record::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t Record::count_calls(std::string_view what) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.what == what; }));
}

std::size_t Record::count_events(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; }));
}

void Record::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    events_.clear();
}

}  // namespace corvane::fakes
