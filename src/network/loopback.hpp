#pragma once
// A stand-in for the peer connections in tests: no sockets. Cores attached
// here are found by their listening port (send_once) or device id
// (send_to_member); each send is recorded and handed to the handler that the
// test installs, which plays the receiving side. Linked by test binaries
// instead of the real `network` library.

#include "network/network.hpp"
#include "protocol/keys.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::network {

// The real-time link as the loopback keeps it: only the path its cached
// channel runs on, if it has one.
class RealtimeLink {
public:
    std::optional<core::ConnectionPath> channel_path;
};

}  // namespace corvane::network

namespace corvane::network::loopback {

enum class Via { Once, Member };

// One send as the sender made it.
struct Sent {
    Via via = Via::Member;
    std::string from_id;  // the sender's device id at the time
    std::string to_id;    // the member id, or the endpoint's identity id
    protocol::WireMessage message;
    bool delivered = false;
};

// One message arriving at an attached core.
struct Delivery {
    std::shared_ptr<core::AppCore> from;
    std::shared_ptr<core::AppCore> to;
    protocol::Key32 sender_key{};  // the sender's static public key, as a channel proves it
    IpAddress from_address = IpAddress::v4(127, 0, 0, 1);
    protocol::WireMessage message;
};
// The receiving side; its failure is the send's failure.
using Handler = std::function<Task<Status>(Delivery)>;

// Makes the core reachable (kept by a weak reference).
void attach(const std::shared_ptr<core::AppCore>& core);
void set_handler(Handler handler);
// Sends to this core fail as if it were unreachable.
void set_unreachable(const std::shared_ptr<core::AppCore>& core, bool unreachable);

[[nodiscard]] std::vector<Sent> sent();
[[nodiscard]] std::size_t sent_count();
// Waits (with a real-time guard, not a time rule) until at least n sends were recorded.
bool wait_sent(std::size_t n, std::chrono::milliseconds guard = std::chrono::seconds(5));
// The peer ids of the relay heartbeats asked for.
[[nodiscard]] std::vector<std::string> relay_heartbeats();
// Forgets cores, handler, records and unreachable marks.
void reset();

// Adds a real-time link whose cached channel runs on `path` (none: no channel).
void add_link(core::AppCore& core, const std::string& member_id, std::optional<core::ConnectionPath> path);

}  // namespace corvane::network::loopback
