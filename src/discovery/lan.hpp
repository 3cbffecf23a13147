#pragma once
// LAN discovery running: the advertisement and its re-publication, the
// browse thread "corvane-mdns", the beacon task, the heartbeat task and the
// prune thread "corvane-prune", over a Host. Not the rules (advert,
// endpoints, beacon) nor the responder (mdns).

#include "base/result.hpp"
#include "discovery/beacon.hpp"
#include "discovery/endpoints.hpp"
#include "discovery/host.hpp"
#include "discovery/mdns.hpp"
#include "discovery/probes.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::discovery {

// The interfaces with their addresses and netmasks (getifaddrs).
Result<std::vector<InterfaceAddress>> read_interfaces();

using InterfaceReader = std::function<Result<std::vector<InterfaceAddress>>()>;
using ResponderFactory = std::function<Result<std::unique_ptr<Responder>>(ResponderEvents)>;

struct Options {
    bool beacons = true;
    std::uint16_t beacon_port = kBeaconPort;
    InterfaceReader interfaces = read_interfaces;
    ResponderFactory responder = avahi_responder;
};

// Error texts of the publication; a successful publication clears them.
inline constexpr std::string_view kAddressesUnreadable = "Local network addresses could not be read: ";
inline constexpr std::string_view kNoUsableAddress = "No usable local network address is available";
inline constexpr std::string_view kAdvertisementFailed = "Local discovery advertisement failed: ";
inline constexpr std::string_view kDaemonMissing =
    "Local discovery found no mDNS service (avahi-daemon) running, so this computer is announced by LAN beacons "
    "only until it starts";

class Discovery {
public:
    // Creates the responder ("could not start local discovery"), queues the
    // first publication, marks discovery active, then starts the browse
    // thread, the beacon and heartbeat tasks and the prune thread.
    static Result<std::unique_ptr<Discovery>> start(const std::shared_ptr<Host>& host, Options options = {});
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // Queues a publication of what the host says now; returns at once.
    void refresh();
    // Withdraws the advertisement, stops the responder and waits for the
    // browse, publication and prune threads, so that none of them holds the
    // host any longer; a second call, and any refresh after it, does nothing.
    void shutdown();

    std::optional<std::string> registered_name();
    // Resolved service name to the device id it advertised.
    std::map<std::string, std::string> resolved_names();

    struct State;

private:
    explicit Discovery(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// How long the browse thread waits for an answer from the responder: until
// its next interface check or browse renewal is due; a renewal already
// overdue (it failed) is tried again a second later.
std::chrono::milliseconds browse_wait(MonoTime now, MonoTime last_check, MonoTime last_browse);

// The heartbeat task: a pass every 4 s or at a wake-up, until quitting.
Task<void> run_heartbeat(std::shared_ptr<Host> host, InterfaceReader interfaces);
// One pass over the peer table; `plain` remembers the plain probes from one
// pass to the next.
Task<void> heartbeat_pass(std::shared_ptr<Host> host, const LocalNetworks& networks, PlainProbes& plain);

// Removes entries last seen 90 whole seconds or more before now.
void prune_stale_peers(Host& host);

// The beacon task: bind UDP `port`, serve, and bind again 3 s after a failure.
Task<void> run_lan_beacons(std::shared_ptr<Host> host, std::uint16_t port, InterfaceReader interfaces);

}  // namespace corvane::discovery
