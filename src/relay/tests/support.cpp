#include "relay/tests/support.hpp"

#include "base/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <deque>
#include <thread>

namespace corvane::relay::testing {

Device make_device(const std::string& name) {
    Device d{*protocol::generate_noise_keypair(), {}};
    d.identity.id = protocol::device_id_of_key(d.keys.public_key);
    d.identity.name = name;
    d.identity.platform = Platform::Linux;
    d.identity.public_key = protocol::encode_key(d.keys.public_key);
    return d;
}

FakeHost::FakeHost(Device self, std::string url, Bytes secret)
    : device_(std::move(self)), url_(std::move(url)), secret_(std::move(secret)) {}

void FakeHost::set_url(std::string url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
}
void FakeHost::on_change(std::function<void()> changed) {
    std::lock_guard lock(mutex_);
    changed_ = std::move(changed);
}
void FakeHost::set_wanted(bool wanted) {
    std::unique_lock lock(mutex_);
    wanted_ = wanted;
    tell_changed(lock);
}
void FakeHost::set_secret(std::optional<Bytes> secret) {
    std::unique_lock lock(mutex_);
    secret_ = std::move(secret);
    tell_changed(lock);
}
void FakeHost::set_trusted(std::vector<TrustedPeer> trusted) {
    std::lock_guard lock(mutex_);
    trusted_ = std::move(trusted);
    ++group_changes_;
}
void FakeHost::set_device(Device device) {
    std::lock_guard lock(mutex_);
    device_ = std::move(device);
    ++group_changes_;
}
void FakeHost::bump_group_changes() {
    std::lock_guard lock(mutex_);
    ++group_changes_;
}
void FakeHost::quit() {
    std::unique_lock lock(mutex_);
    quitting_ = true;
    tell_changed(lock);
}
void FakeHost::tell_changed(std::unique_lock<std::mutex>& lock) {
    auto changed = changed_;
    lock.unlock();
    if (changed) changed();
}

std::string FakeHost::relay_url() const {
    std::lock_guard lock(mutex_);
    return url_;
}
bool FakeHost::relay_wanted() const {
    std::lock_guard lock(mutex_);
    return wanted_;
}
std::optional<Bytes> FakeHost::group_secret() const {
    std::lock_guard lock(mutex_);
    return secret_;
}
DeviceCredentials FakeHost::device_credentials() const {
    std::lock_guard lock(mutex_);
    return {device_.identity, device_.keys.private_key};
}
std::vector<TrustedPeer> FakeHost::trusted_peers() const {
    std::lock_guard lock(mutex_);
    return trusted_;
}
bool FakeHost::is_quitting() const {
    std::lock_guard lock(mutex_);
    return quitting_;
}
std::uint64_t FakeHost::group_changes() const {
    std::lock_guard lock(mutex_);
    return group_changes_;
}
void FakeHost::publish_snapshot() {
    std::lock_guard lock(mutex_);
    ++snapshots_;
}
Task<void> FakeHost::relay_incoming_pipe(IncomingPipe incoming_pipe) {
    (void)incoming->push(std::move(incoming_pipe));
    co_return;
}
void FakeHost::relay_session_ready(const std::string& peer_id) {
    std::lock_guard lock(mutex_);
    sessions_ready_.push_back(peer_id);
}
void FakeHost::relay_presence_changed(const std::string& peer_id, bool present) {
    std::lock_guard lock(mutex_);
    presence_.emplace_back(peer_id, present);
}
void FakeHost::relay_network_changed(const NetworkChange& change) {
    std::lock_guard lock(mutex_);
    network_.push_back(change);
}
void FakeHost::drop_relay_path(const std::string& peer_id) {
    std::lock_guard lock(mutex_);
    dropped_.push_back(peer_id);
}

int FakeHost::snapshots() const {
    std::lock_guard lock(mutex_);
    return snapshots_;
}
std::vector<std::pair<std::string, bool>> FakeHost::presence_changes() const {
    std::lock_guard lock(mutex_);
    return presence_;
}
std::vector<std::string> FakeHost::sessions_ready() const {
    std::lock_guard lock(mutex_);
    return sessions_ready_;
}
std::vector<NetworkChange> FakeHost::network_changes() const {
    std::lock_guard lock(mutex_);
    return network_;
}
std::vector<std::string> FakeHost::dropped_paths() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::deque<std::string> lines;
    std::mutex read_mutex;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(read_mutex);
        lines.emplace_back(msg.payload.data(), msg.payload.size());
        if (lines.size() > 10'000) lines.pop_front();
    }
    void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    auto logger = log::logger();
    // CORVANE_TEST_LOG shows every line while a test runs.
    if (!std::getenv("CORVANE_TEST_LOG"))
        for (auto& sink : logger->sinks()) sink->set_level(spdlog::level::warn);
    logger->sinks().push_back(sink_);
    logger->set_level(spdlog::level::debug);
}

LogCapture& LogCapture::instance() {
    static LogCapture capture;
    return capture;
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t LogCapture::count(std::string_view text) const {
    std::lock_guard lock(sink_->read_mutex);
    std::size_t n = 0;
    for (const auto& line : sink_->lines)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->read_mutex);
    sink_->lines.clear();
}

// Installed before any test starts a thread.
const bool kCaptureInstalled = (LogCapture::instance(), true);

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool advance_until(ManualTime& clock, const std::function<bool()>& ready, std::chrono::nanoseconds step,
                   std::chrono::nanoseconds at_most) {
    for (std::chrono::nanoseconds moved{0};; moved += step) {
        if (eventually(ready, std::chrono::milliseconds(5))) return true;
        if (moved >= at_most) return false;
        // Tasks that fell far behind the clock would see a resume from sleep.
        const std::size_t sleeping = clock.sleepers();
        clock.advance(step);
        eventually([&] { return clock.sleepers() >= sleeping; }, std::chrono::milliseconds(20));
    }
}

}  // namespace corvane::relay::testing
