#pragma once
// The network watcher: notices a resume from sleep (a tick that came more
// than 6 s late on the wall or the monotonic clock) and changes of this
// computer's IP addresses (read every 2 s), tells the host first and then
// the relay task.

#include "base/async/channel.hpp"
#include "relay/host.hpp"
#include "relay/session.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::relay {

// Every address of every interface, without 127.0.0.0/8 and ::1, sorted;
// none when the interface list cannot be read.
std::optional<std::vector<IpAddress>> interface_addresses();

using AddressLister = std::function<std::optional<std::vector<IpAddress>>()>;

// Runs until the host is quitting or the command queue is closed.
Task<void> watch_network(std::shared_ptr<RelayHost> host, std::shared_ptr<CommandQueue> commands, Clock time,
                         AddressLister addresses);

// Whether losing the address counts as losing the network: an IPv4 address
// outside 127.0.0.0/8 and 169.254.0.0/16.
bool counts_as_lost(const IpAddress& address);

}  // namespace corvane::relay
