#pragma once
// RelayClient: the one object through which the program uses the Internet
// relay. Once started it runs, for the life of the process, the relay task
// (signed in while the relay is wanted, reconnecting after every failure by
// the reconnect policy), the forwarder of streams that members open, and
// the network watcher. Others ask it for its status and last error, for the
// members present on the relay and for new streams (open_pipe).
//
// It reaches its host only through RelayHost. Its tasks run on one strand of
// the executor it is given; the forwarder starts each incoming stream's task
// on the executor itself.

#include "base/async/channel.hpp"
#include "base/async/sync.hpp"
#include "relay/connection.hpp"
#include "relay/host.hpp"
#include "protocol/pipe.hpp"
#include "relay/session.hpp"
#include "relay/signin.hpp"
#include "relay/watcher.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::relay {

enum class RelayConnectionStatus { Disabled, Connecting, Connected, Error };

struct RelayClientOptions {
    asio::any_io_executor executor;
    Clock time;
    AddressLister addresses = interface_addresses;
};

// How a signed-in connection ended, for the relay task.
struct Stop {};            // quitting
struct Reconnect {};       // the relay is no longer wanted, or no group secret
struct ReconnectFresh {};  // the secret, the URL or this computer's key changed
using ConnectedOutcome = std::variant<Stop, Reconnect, ReconnectFresh, ConnectionEnd>;

class RelayClient : public std::enable_shared_from_this<RelayClient> {
public:
    // Disabled, no error, nobody present.
    static std::shared_ptr<RelayClient> create(RelayClientOptions options);

    // Starts the tasks, once; a second call does nothing.
    void start(std::shared_ptr<RelayHost> host);

    [[nodiscard]] RelayConnectionStatus status() const;
    [[nodiscard]] std::optional<std::string> last_error() const;
    [[nodiscard]] bool is_peer_online(std::string_view device_id) const;
    [[nodiscard]] std::vector<std::string> online_peer_ids() const;

    // A new stream to a member present on the relay; urgent streams use the
    // connection's urgent queue (real-time input).
    Task<Result<RelayPipe>> open_pipe(std::string device_id, bool urgent);

    // The host's answers on whether the relay is wanted, its group secret or
    // quitting may have changed: a relay task waiting until the relay is
    // wanted looks again at once.
    void wake();

    // How many of the client's long-running tasks still run (for tests).
    [[nodiscard]] int running_tasks() const { return running_.load(); }

private:
    explicit RelayClient(RelayClientOptions options);

    // Each task holds the client alive while it runs.
    Task<void> run(std::shared_ptr<RelayClient> self, std::shared_ptr<RelayHost> host,
                   std::shared_ptr<IncomingQueue> incoming);
    Task<void> wait(const RelayHost& host, std::chrono::nanoseconds delay, bool interruptible);
    Task<void> wait_until_wanted(const RelayHost& host);
    Task<ConnectedOutcome> run_connected(std::shared_ptr<RelayHost> host, const ConnectConfig& config,
                                         Connected connected, std::shared_ptr<IncomingQueue> incoming);
    Task<void> forward(std::shared_ptr<RelayClient> self, std::shared_ptr<RelayHost> host,
                       std::shared_ptr<IncomingQueue> incoming);

    void set_state(RelayHost& host, RelayConnectionStatus status, std::optional<std::string> error);
    void remember_plan(const policy::ReconnectPlan& plan);
    void apply_plan(RelayHost& host, const policy::ReconnectPlan& plan, const std::string& failure);
    void reject_queued_commands(const std::string& text);
    void clear_online(RelayHost& host);

    RelayClientOptions options_;
    asio::any_io_executor strand_;
    std::shared_ptr<CommandQueue> commands_ = std::make_shared<CommandQueue>();
    Notify wanted_check_;
    std::atomic<bool> started_{false};
    std::atomic<int> running_{0};

    mutable std::shared_mutex state_mutex_;
    RelayConnectionStatus status_ = RelayConnectionStatus::Disabled;
    std::optional<std::string> error_;
    Presence online_;

    // The relay task's own state.
    std::uint32_t failures_ = 0;
    std::chrono::nanoseconds pending_delay_{0};
    bool wait_interruptible_ = true;
};

// The write loop of a connection: urgent items first, each message sent
// within `timeout`; ends with success when the queues close or after the
// WebSocket close, else with the write's error.
Task<Status> write_loop(std::shared_ptr<WsStream> ws, std::shared_ptr<OutgoingQueues> queues, Clock time,
                        std::chrono::nanoseconds timeout);

// Answers a command the relay task cannot serve: an OpenPipe gets the text
// as its error; other commands are dropped.
void reject_command(Command command, const std::string& text);

}  // namespace corvane::relay
