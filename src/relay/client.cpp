#include "relay/client.hpp"

namespace corvane::relay {

std::shared_ptr<RelayClient> RelayClient::create() { return std::shared_ptr<RelayClient>(new RelayClient()); }

void RelayClient::start(const std::shared_ptr<RelayHost>&) {}

core::RelayConnectionStatus RelayClient::status() const {
    std::shared_lock lock(mutex_);
    return status_;
}

std::optional<std::string> RelayClient::last_error() const {
    std::shared_lock lock(mutex_);
    return last_error_;
}

bool RelayClient::is_peer_online(std::string_view device_id) const {
    std::shared_lock lock(mutex_);
    return present_.find(device_id) != present_.end();
}

std::vector<std::string> RelayClient::peers() const {
    std::shared_lock lock(mutex_);
    return {present_.begin(), present_.end()};
}

void RelayClient::note_presence(const std::string& device_id, bool online) {
    std::unique_lock lock(mutex_);
    if (online) present_.insert(device_id);
    else present_.erase(device_id);
}

Task<Result<RelayPipe>> RelayClient::open_pipe(std::string, bool) {
    co_return fail("the Internet relay is not connected");
}

}  // namespace corvane::relay
