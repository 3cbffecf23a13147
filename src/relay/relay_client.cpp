#include "relay/relay_client.hpp"

#include "base/log.hpp"
#include "base/random.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

namespace corvane::relay {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kWaitStep = 500ms;

// A fresh number in [0, 1).
double random_unit() { return static_cast<double>(random_u64() >> 11) * 0x1.0p-53; }

// Ends the count of a task that start() counted.
struct Finished {
    explicit Finished(std::atomic<int>& count) : count_(count) {}
    ~Finished() { --count_; }
    std::atomic<int>& count_;
};

}  // namespace

void reject_command(Command command, const std::string& text) {
    if (auto* open = std::get_if<OpenPipe>(&command)) (void)open->reply.send(fail(text));
}

std::shared_ptr<RelayClient> RelayClient::create(RelayClientOptions options) {
    return std::shared_ptr<RelayClient>(new RelayClient(std::move(options)));
}

RelayClient::RelayClient(RelayClientOptions options)
    : options_(std::move(options)), strand_(asio::make_strand(options_.executor)) {}

void RelayClient::start(std::shared_ptr<RelayHost> host) {
    if (started_.exchange(true)) return;
    auto incoming = std::make_shared<IncomingQueue>(64);
    auto self = shared_from_this();
    running_ += 3;  // counted before they are scheduled
    spawn_detached(options_.executor, forward(self, host, incoming));
    spawn_detached(strand_, run(self, host, incoming));
    spawn_detached(
        options_.executor, [](std::shared_ptr<RelayClient> client, std::shared_ptr<RelayHost> host) -> Task<void> {
            Finished counted(client->running_);
            co_await watch_network(host, client->commands_, client->options_.time, client->options_.addresses);
        }(self, host));
}

RelayConnectionStatus RelayClient::status() const {
    std::shared_lock lock(state_mutex_);
    return status_;
}

std::optional<std::string> RelayClient::last_error() const {
    std::shared_lock lock(state_mutex_);
    return error_;
}

bool RelayClient::is_peer_online(std::string_view device_id) const { return online_.contains(device_id); }

std::vector<std::string> RelayClient::online_peer_ids() const { return online_.ids(); }

Task<Result<RelayPipe>> RelayClient::open_pipe(std::string device_id, bool urgent) {
    if (!is_peer_online(device_id)) co_return fail("the computer is not reachable through the Internet relay");
    auto [reply, answer] = OneShot<Result<RelayPipe>>::make();
    if (!commands_->push(OpenPipe{std::move(device_id), std::move(reply), urgent}))
        co_return fail("encrypted relay worker stopped");
    auto got = co_await answer.receive();
    if (!got) co_return fail("encrypted relay session ended");
    co_return std::move(*got);
}

void RelayClient::set_state(RelayHost& host, RelayConnectionStatus status, std::optional<std::string> error) {
    bool changed;
    {
        std::unique_lock lock(state_mutex_);
        changed = status_ != status || error_ != error;
        status_ = status;
        error_ = std::move(error);
    }
    if (changed) host.publish_snapshot();
}

void RelayClient::remember_plan(const policy::ReconnectPlan& plan) {
    pending_delay_ = plan.delay;
    failures_ = plan.failures;
    wait_interruptible_ = plan.wait_interruptible;
}

void RelayClient::apply_plan(RelayHost& host, const policy::ReconnectPlan& plan, const std::string& failure) {
    remember_plan(plan);
    if (plan.report_error) set_state(host, RelayConnectionStatus::Error, plan.message.value_or(failure));
    else set_state(host, RelayConnectionStatus::Connecting, std::nullopt);
}

void RelayClient::reject_queued_commands(const std::string& text) {
    while (auto command = commands_->try_pop()) reject_command(std::move(*command), text);
}

void RelayClient::clear_online(RelayHost& host) {
    for (const auto& id : online_.take_all()) {
        host.drop_relay_path(id);
        host.publish_snapshot();
    }
}

Task<void> RelayClient::forward(std::shared_ptr<RelayClient>, std::shared_ptr<RelayHost> host,
                                std::shared_ptr<IncomingQueue> incoming) {
    Finished counted(running_);
    while (auto item = co_await incoming->pop())
        spawn_detached(options_.executor, host->relay_incoming_pipe(std::move(*item)));
}

Task<void> RelayClient::wait(const RelayHost& host, std::chrono::nanoseconds delay, bool interruptible) {
    const Clock& time = options_.time;
    const MonoTime deadline = deadline_after(time.mono(), delay).value_or(MonoTime::max());
    bool reset_at_end = false;
    while (true) {
        const MonoTime now = time.mono();
        if (now >= deadline) break;
        const MonoTime step_end = std::min(deadline, now + kWaitStep);
        co_await (commands_->ready() || wait_until(time, step_end));
        if (auto command = commands_->try_pop()) {
            if (auto* changed = std::get_if<NetworkChanged>(&*command)) {
                if (std::holds_alternative<Resumed>(changed->change) || interruptible) {
                    failures_ = 0;
                    co_return;
                }
                reset_at_end = true;
            } else {
                reject_command(std::move(*command), "The Internet relay is reconnecting");
            }
            continue;
        }
        if (time.mono() >= step_end && (host.is_quitting() || !host.relay_wanted())) co_return;
    }
    if (reset_at_end) failures_ = 0;
}

Task<void> RelayClient::wait_until_wanted(const RelayHost& host) {
    // No timer: what makes the relay wanted (a saved change, quitting) comes
    // with a wake(), and a command is refused as soon as it arrives.
    while (!host.is_quitting() && !(host.relay_wanted() && host.group_secret())) {
        co_await (commands_->ready() || wanted_check_.wait());
        while (auto command = commands_->try_pop()) reject_command(std::move(*command), "Internet fallback is turned off");
    }
}

void RelayClient::wake() { wanted_check_.notify(); }

Task<void> RelayClient::run(std::shared_ptr<RelayClient>, std::shared_ptr<RelayHost> host,
                            std::shared_ptr<IncomingQueue> incoming) {
    Finished counted(running_);
    const Clock& time = options_.time;
    while (true) {
        if (pending_delay_ > 0ns) co_await wait(*host, pending_delay_, wait_interruptible_);
        pending_delay_ = 0ns;
        wait_interruptible_ = true;

        if (host->is_quitting()) {
            set_state(*host, RelayConnectionStatus::Disabled, std::nullopt);
            reject_queued_commands("Corvane is shutting down");
            commands_->close();
            incoming->close();
            co_return;
        }
        const auto secret = host->group_secret();
        if (!host->relay_wanted() || !secret) {
            failures_ = 0;
            set_state(*host, RelayConnectionStatus::Disabled, std::nullopt);
            co_await wait_until_wanted(*host);
            continue;
        }
        auto config = build_connect_config(host->relay_url(), host->device_credentials(), *secret);
        if (!config) {
            remember_plan(policy::plan_reconnect(policy::Transport{}, failures_, random_unit()));
            set_state(*host, RelayConnectionStatus::Error, config.error().full());
            continue;
        }
        set_state(*host, RelayConnectionStatus::Connecting, std::nullopt);
        auto signed_in = co_await connect_and_authenticate(strand_, *config, time);
        if (auto* failed = std::get_if<ConnectError>(&signed_in)) {
            log::debug("encrypted relay connection ended: {}", failed->message);
            apply_plan(*host, policy::plan_reconnect(failed->ended, failures_, random_unit()), failed->message);
            continue;
        }
        set_state(*host, RelayConnectionStatus::Connected, std::nullopt);
        ConnectedOutcome outcome =
            co_await run_connected(host, *config, std::move(std::get<Connected>(signed_in)), incoming);
        clear_online(*host);
        if (std::holds_alternative<Stop>(outcome)) {
            set_state(*host, RelayConnectionStatus::Disabled, std::nullopt);
            // Requests still queued are dropped unanswered: their callers
            // learn that the session ended.
            commands_->close();
            while (commands_->try_pop()) {}
            incoming->close();
            co_return;
        }
        if (std::holds_alternative<Reconnect>(outcome)) continue;
        if (std::holds_alternative<ReconnectFresh>(outcome)) {
            failures_ = 0;
            continue;
        }
        const auto& ended = std::get<ConnectionEnd>(outcome);
        log::debug("encrypted relay connection ended: {}", ended.message);
        apply_plan(*host, policy::plan_reconnect(ended.ended, failures_, random_unit()), ended.message);
    }
}

}  // namespace corvane::relay
