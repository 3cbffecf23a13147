#pragma once
// Test support for the relay client: devices and a host that records what
// the client told it, a capture of the client's log lines, and helpers that
// move test time while real sockets and tasks do their work.

#include "base/async/channel.hpp"
#include "protocol/keys.hpp"
#include "relay/host.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::relay::testing {

struct Device {
    protocol::KeyPair keys;
    DeviceIdentity identity;
    [[nodiscard]] TrustedPeer as_peer() const { return {identity.id, identity.public_key}; }
};
Device make_device(const std::string& name);

class FakeHost : public RelayHost {
public:
    FakeHost(Device self, std::string url, Bytes secret);

    // Called after each change of wanted, the secret or quitting, as the
    // core wakes its relay client.
    void on_change(std::function<void()> changed);
    void set_url(std::string url);
    void set_wanted(bool wanted);
    void set_secret(std::optional<Bytes> secret);
    void set_trusted(std::vector<TrustedPeer> trusted);
    void set_device(Device device);  // a rotated key; moves the group-change counter
    void bump_group_changes();
    void quit();

    [[nodiscard]] std::string relay_url() const override;
    [[nodiscard]] bool relay_wanted() const override;
    [[nodiscard]] std::optional<Bytes> group_secret() const override;
    [[nodiscard]] DeviceCredentials device_credentials() const override;
    [[nodiscard]] std::vector<TrustedPeer> trusted_peers() const override;
    [[nodiscard]] bool is_quitting() const override;
    [[nodiscard]] std::uint64_t group_changes() const override;
    void publish_snapshot() override;
    Task<void> relay_incoming_pipe(IncomingPipe incoming) override;
    void relay_session_ready(const std::string& peer_id) override;
    void relay_presence_changed(const std::string& peer_id, bool present) override;
    void relay_network_changed(const NetworkChange& change) override;
    void drop_relay_path(const std::string& peer_id) override;

    [[nodiscard]] int snapshots() const;
    [[nodiscard]] std::vector<std::pair<std::string, bool>> presence_changes() const;
    [[nodiscard]] std::vector<std::string> sessions_ready() const;
    [[nodiscard]] std::vector<NetworkChange> network_changes() const;
    [[nodiscard]] std::vector<std::string> dropped_paths() const;

    // The streams members opened, as the client handed them over.
    std::shared_ptr<AsyncQueue<IncomingPipe>> incoming = std::make_shared<AsyncQueue<IncomingPipe>>();

private:
    void tell_changed(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::function<void()> changed_;
    Device device_;
    std::string url_;
    bool wanted_ = true;
    std::optional<Bytes> secret_;
    std::vector<TrustedPeer> trusted_;
    bool quitting_ = false;
    std::uint64_t group_changes_ = 0;
    int snapshots_ = 0;
    std::vector<std::pair<std::string, bool>> presence_;
    std::vector<std::string> sessions_ready_;
    std::vector<NetworkChange> network_;
    std::vector<std::string> dropped_;
};

// The client's log lines (debug and up) since the last clear.
class LogCapture {
public:
    static LogCapture& instance();
    [[nodiscard]] bool contains(std::string_view text) const;
    [[nodiscard]] std::size_t count(std::string_view text) const;
    void clear();

private:
    LogCapture();
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

// Asks `ready` again every few milliseconds of real time, at most `limit`.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Moves test time by `step` until `ready` holds, at most `at_most` of test
// time; between steps the tasks get a few real milliseconds to react.
bool advance_until(ManualTime& clock, const std::function<bool()>& ready, std::chrono::nanoseconds step,
                   std::chrono::nanoseconds at_most);

// Runs `task` on `executor` to its end while moving test time in steps (for
// sends that wait for pacing or credit).
// Starts `task` on `executor`; the future holds its result.
template <typename T>
std::shared_ptr<std::future<T>> start_task(const asio::any_io_executor& executor, Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = std::make_shared<std::future<T>>(promise->get_future());
    // Completion handlers need a default value; results need not have one.
    auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    asio::co_spawn(executor, wrapped(std::move(task)), [promise](std::exception_ptr e, std::optional<T> value) {
        if (e) promise->set_exception(e);
        else promise->set_value(std::move(*value));
    });
    return future;
}

template <typename T>
T drive(const asio::any_io_executor& executor, ManualTime& clock, Task<T> task,
        std::chrono::nanoseconds step = std::chrono::milliseconds(10)) {
    auto future = start_task(executor, std::move(task));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (future->wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the task did not end within 30 s");
        clock.advance(step);
    }
    return future->get();
}

}  // namespace corvane::relay::testing
