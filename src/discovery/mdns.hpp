#pragma once
// The mDNS responder as discovery uses it: publish one advertisement with
// its own host name and addresses, browse and resolve the service type. The
// system's responder (avahi-daemon, through libavahi-client) implements it;
// tests may put their own in its place.

#include "base/result.hpp"
#include "discovery/advert.hpp"
#include "discovery/endpoints.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::discovery {

struct BrowseEvent {
    enum class Kind { Resolved, Removed };
    Kind kind = Kind::Resolved;
    ResolvedService service;  // for a removal only full_name is set
    // A resolution told again from what the responder already held (its
    // cache, after a browse renewal): nothing was heard from the computer.
    bool repeated = false;
};

enum class PublishState {
    Registered,        // handed to the daemon
    WaitingForDaemon,  // kept, and registered once the daemon runs
};

// What the responder reports from its own thread.
struct ResponderEvents {
    // The daemon acknowledged the advertisement (after any collision).
    std::function<void(const std::string& full_name)> published;
    // The daemon went away or is not there yet.
    std::function<void()> daemon_missing;
    // The daemon (re)appeared; what was asked is registered again.
    std::function<void()> daemon_running;
    // The daemon refused or dropped the advertisement.
    std::function<void(const std::string& reason)> failed;
};

class Responder {
public:
    virtual ~Responder() = default;
    // Replaces the current advertisement (withdrawing the old one first);
    // each address is published on its own interface only.
    virtual Result<PublishState> publish(const Advertisement& ad, const std::vector<InterfaceAddress>& addresses) = 0;
    // Withdraws the advertisement, if any.
    virtual void unpublish() = 0;
    // The full name currently registered, after collisions; none when not published.
    virtual std::optional<std::string> registered_name() = 0;
    virtual bool established() = 0;
    // The next browse event, waiting at most `limit`.
    virtual std::optional<BrowseEvent> next_event(std::chrono::milliseconds limit) = 0;
    // Stops browsing and browses again, so that the network is asked anew.
    virtual Status renew_browse() = 0;
    virtual void shutdown() = 0;
};

// The system's responder. Creation fails only when the client library cannot
// start; a missing daemon is waited for.
Result<std::unique_ptr<Responder>> avahi_responder(ResponderEvents events);

}  // namespace corvane::discovery
