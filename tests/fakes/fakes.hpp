#pragma once
// In-memory neighbours of the core for the tests, each writing what it is
// asked into one shared Record under a name of its own ("notify",
// "discovery::refresh", "input::queue_injected_input", ...). The peer
// transport for cores without sockets is in tests/fakes/loopback.hpp.

#include "core/services.hpp"
#include "tests/fakes/record.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::core {
class AppCore;
}

namespace corvane::fakes {

class Shell final : public core::Shell {
public:
    explicit Shell(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    void show_main() override;
    void show_approval() override;
    void hide_approval() override;
    void show_pip(bool fullscreen) override;
    void hide_pip() override;
    void notify(std::string_view title, std::string_view body) override;
    void show_connection_pulse(const core::ConnectionPulsePayload& payload) override;
    Status emit(std::string_view event, std::string payload_json) override;
    Status set_login_item(bool enabled) override;
    [[nodiscard]] Record& record() const { return *record_; }

private:
    std::shared_ptr<Record> record_;
};

class Discovery final : public core::Discovery {
public:
    explicit Discovery(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    // Records the start and the first advertisement, then runs `on_start`.
    Status start() override;
    void refresh() override;
    void shutdown() override;
    std::function<void()> on_start;

private:
    std::shared_ptr<Record> record_;
};

class Input final : public core::Input {
public:
    explicit Input(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    // The single default display until the test sets others.
    [[nodiscard]] std::vector<DisplayInfo> display_topology() const override;
    // Records the event as its JSON text.
    void queue_injected_input(const protocol::RemoteInput& input) override;
    void set_displays(std::vector<DisplayInfo> displays);

private:
    std::shared_ptr<Record> record_;
    mutable std::mutex mutex_;
    std::optional<std::vector<DisplayInfo>> displays_;
};

class Clipboard final : public core::Clipboard {
public:
    explicit Clipboard(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    // Records the id of a bundle still the newest, and writes it at once
    // unless writes fail.
    Status apply_remote(protocol::ClipboardBundle bundle, core::ClipboardHandOver hand_over) override;
    void fail_writes(bool fail) { fail_writes_.store(fail); }

private:
    std::shared_ptr<Record> record_;
    std::atomic<bool> fail_writes_{false};
};

class Viewer final : public core::Viewer {
public:
    explicit Viewer(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    // Records the lease's id.
    void start_viewer(protocol::VideoLease lease) override;

private:
    std::shared_ptr<Record> record_;
};

// A relay whose presence, status and streams the test sets.
class Relay final : public core::Relay {
public:
    void start() override {}
    [[nodiscard]] core::RelayConnectionStatus status() const override;
    [[nodiscard]] std::optional<std::string> last_error() const override { return std::nullopt; }
    [[nodiscard]] bool is_peer_online(std::string_view device_id) const override;
    // Counts the calls: only the relay heartbeat task lists the members.
    [[nodiscard]] std::vector<std::string> online_peer_ids() const override;
    [[nodiscard]] int lists() const { return lists_.load(); }
    // Hands the stream to `open`; without one it fails with "the Internet relay
    // is not connected".
    Task<Result<relay::RelayPipe>> open_pipe(std::string device_id, bool urgent) override;

    void wake() override { wakes_.fetch_add(1); }
    [[nodiscard]] int wakes() const { return wakes_.load(); }

    void note_presence(const std::string& device_id, bool online);
    void set_status(core::RelayConnectionStatus status);
    std::function<Result<relay::RelayPipe>(const std::string& device_id, bool urgent)> open;

private:
    mutable std::mutex mutex_;
    core::RelayConnectionStatus status_ = core::RelayConnectionStatus::Disabled;
    std::set<std::string, std::less<>> present_;
    std::atomic<int> wakes_{0};
    mutable std::atomic<int> lists_{0};
};

// Every permission granted until the test says otherwise.
class Permissions final : public core::Permissions {
public:
    [[nodiscard]] bool ready() const override { return ready_.load(); }
    [[nodiscard]] core::CapabilityStatus local_network() const override { return local_network_.load(); }
    [[nodiscard]] bool listen_event_access() const override { return false; }
    [[nodiscard]] bool post_event_access() const override { return false; }
    [[nodiscard]] bool screen_capture_access() const override { return false; }
    Status start() override { return {}; }
    void set_ready(bool ready) { ready_.store(ready); }
    void set_local_network(core::CapabilityStatus status) { local_network_.store(status); }

private:
    std::atomic<bool> ready_{true};
    std::atomic<core::CapabilityStatus> local_network_{core::CapabilityStatus::Checking};
};

// One core's neighbours, sharing one record; services() adds the transport.
struct Neighbours {
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::shared_ptr<Shell> shell = std::make_shared<Shell>(record);
    std::shared_ptr<Discovery> discovery = std::make_shared<Discovery>(record);
    std::shared_ptr<Input> input = std::make_shared<Input>(record);
    std::shared_ptr<Clipboard> clipboard = std::make_shared<Clipboard>(record);
    std::shared_ptr<Viewer> viewer = std::make_shared<Viewer>(record);
    std::shared_ptr<Relay> relay = std::make_shared<Relay>();
    std::shared_ptr<Permissions> permissions = std::make_shared<Permissions>();

    [[nodiscard]] core::CoreServices services(std::shared_ptr<core::PeerTransport> transport) const;
};

// The fakes a core was made with (it must have been made with them).
Record& record_of(const core::AppCore& core);
Relay& relay_of(const core::AppCore& core);
Input& input_of(const core::AppCore& core);
Permissions& permissions_of(const core::AppCore& core);
Discovery& discovery_of(const core::AppCore& core);
Clipboard& clipboard_of(const core::AppCore& core);

}  // namespace corvane::fakes
