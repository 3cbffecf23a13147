#include "kestrin/fake.hpp"

namespace kestrin {

void FakeBackend::script(Attempt attempt) {
    std::lock_guard lock(mutex_);
    attempts_.push_back(std::move(attempt));
    changed_.notify_all();
}

std::vector<Verdict> FakeBackend::verdicts() const {
    std::lock_guard lock(mutex_);
    return verdicts_;
}

std::vector<FakeBackend::Action> FakeBackend::actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
}

std::vector<EventType> FakeBackend::posted() const {
    std::lock_guard lock(mutex_);
    std::vector<EventType> out;
    for (const auto& a : actions_)
        if (const auto* e = std::get_if<EventType>(&a)) out.push_back(*e);
    return out;
}

void FakeBackend::clear_actions() {
    std::lock_guard lock(mutex_);
    actions_.clear();
}

void FakeBackend::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
    displays_changed_ = true;
    changed_.notify_all();
}

void FakeBackend::fail_posting(bool fail) {
    std::lock_guard lock(mutex_);
    fail_posting_ = fail;
}

void FakeBackend::hold_posting(bool hold) {
    std::lock_guard lock(mutex_);
    hold_posting_ = hold;
    changed_.notify_all();
}

void FakeBackend::block_injection(bool blocked) {
    std::lock_guard lock(mutex_);
    blocked_ = blocked;
}

bool FakeBackend::can_inject() {
    std::lock_guard lock(mutex_);
    return !blocked_;
}

bool FakeBackend::exclusive() const {
    std::lock_guard lock(mutex_);
    return exclusive_;
}

bool FakeBackend::cursor_visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

int FakeBackend::monitor_reads() const {
    std::lock_guard lock(mutex_);
    return monitor_reads_;
}

int FakeBackend::grab_calls() const {
    std::lock_guard lock(mutex_);
    return grab_calls_;
}

std::optional<GrabError> FakeBackend::grab(Callback callback) {
    std::unique_lock lock(mutex_);
    ++grab_calls_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopped_ || !attempts_.empty(); });
    if (attempts_.empty()) return std::nullopt;
    Attempt attempt = std::move(attempts_.front());
    attempts_.pop_front();
    for (const auto& e : attempt.events) {
        lock.unlock();
        Verdict v = callback(e);
        lock.lock();
        verdicts_.push_back(v);
    }
    if (attempt.result) exclusive_ = false;
    return attempt.result;
}

void FakeBackend::stop_grab() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

void FakeBackend::set_exclusive(bool exclusive) {
    std::lock_guard lock(mutex_);
    exclusive_ = exclusive;
    actions_.emplace_back(Exclusive{exclusive});
}

bool FakeBackend::hold(bool exclusive) {
    std::lock_guard lock(mutex_);
    if (exclusive && refuse_hold_) return false;
    if (exclusive_ != exclusive) actions_.emplace_back(Exclusive{exclusive});
    exclusive_ = exclusive;
    return true;
}

void FakeBackend::refuse_hold(bool refused) {
    std::lock_guard lock(mutex_);
    refuse_hold_ = refused;
}

void FakeBackend::release_posted() {
    std::lock_guard lock(mutex_);
    actions_.emplace_back(ReleasedPosted{});
}

void FakeBackend::set_locks(LockState locks) {
    std::lock_guard lock(mutex_);
    locks_ = locks;
}

void FakeBackend::set_lock_state(LockState state) {
    std::lock_guard lock(mutex_);
    locks_ = state;
    actions_.emplace_back(state);
}

std::optional<LockState> FakeBackend::lock_state() {
    std::lock_guard lock(mutex_);
    return locks_;
}

Posted FakeBackend::simulate(const EventType& event) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !hold_posting_; });
    if (fail_posting_) return Posted::SimulateError;
    if (const auto* b = std::get_if<ButtonPress>(&event); b && b->button.is_unknown()) return Posted::Unsupported;
    if (const auto* b = std::get_if<ButtonRelease>(&event); b && b->button.is_unknown()) return Posted::Unsupported;
    if (const auto* m = std::get_if<MouseMove>(&event)) pointer_ = {m->x, m->y};
    actions_.emplace_back(event);
    return Posted::Yes;
}

int FakeBackend::warp(double x, double y) {
    std::lock_guard lock(mutex_);
    pointer_ = {x, y};
    actions_.emplace_back(Warp{x, y});
    return 0;
}

void FakeBackend::set_cursor_visible(bool visible) {
    std::lock_guard lock(mutex_);
    if (visible == visible_) return;
    visible_ = visible;
    actions_.emplace_back(CursorVisible{visible});
}

std::optional<std::pair<double, double>> FakeBackend::pointer_position() {
    std::lock_guard lock(mutex_);
    return pointer_;
}

std::vector<Monitor> FakeBackend::monitors() {
    std::lock_guard lock(mutex_);
    ++monitor_reads_;
    return monitors_;
}

bool FakeBackend::wait_for_display_change(std::optional<std::chrono::milliseconds>) {
    std::lock_guard lock(mutex_);
    return std::exchange(displays_changed_, false);
}

}  // namespace kestrin
