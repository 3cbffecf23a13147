// The mDNS responder on the system's avahi-daemon, through libavahi-client
// on a threaded poll. Every avahi object is touched under the poll's lock:
// callbacks run on the poll thread with it held, the other methods take it.

#include "base/log.hpp"
#include "base/thread.hpp"
#include "discovery/mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace corvane::discovery {

namespace {

std::optional<IpAddress> from_avahi(const AvahiAddress& a) {
    IpAddress ip;
    if (a.proto == AVAHI_PROTO_INET) {
        std::memcpy(ip.bytes.data(), &a.data.ipv4.address, 4);
        return ip;
    }
    if (a.proto == AVAHI_PROTO_INET6) {
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), a.data.ipv6.address, 16);
        return ip;
    }
    return std::nullopt;
}

AvahiAddress to_avahi(const IpAddress& ip) {
    AvahiAddress a{};
    if (ip.v6) {
        a.proto = AVAHI_PROTO_INET6;
        std::memcpy(a.data.ipv6.address, ip.bytes.data(), 16);
    } else {
        a.proto = AVAHI_PROTO_INET;
        std::memcpy(&a.data.ipv4.address, ip.bytes.data(), 4);
    }
    return a;
}

std::string avahi_text(char* owned) {
    std::string out = owned ? owned : "";
    avahi_free(owned);
    return out;
}

// Names in their text form ("Studio (3f2a9c01)._corvane._tcp.local."), not
// avahi's escaped one; every name here is of our type and domain.
std::string joined_name(const char* name, const char*, const char*) { return full_service_name(name); }

std::map<std::string, std::string> txt_map(AvahiStringList* list) {
    std::map<std::string, std::string> out;
    for (auto* l = list; l; l = avahi_string_list_get_next(l)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(l, &key, &value, &size) < 0) continue;
        // The first of repeated keys counts.
        out.emplace(key, value ? std::string(value, size) : std::string());
        avahi_free(key);
        avahi_free(value);
    }
    return out;
}

class AvahiResponder final : public Responder {
public:
    explicit AvahiResponder(ResponderEvents events) : events_(std::move(events)) {}
    ~AvahiResponder() override { shutdown(); }

    Status start() {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return fail("could not create the avahi event loop");
        avahi_threaded_poll_lock(poll_);
        auto status = new_client();
        avahi_threaded_poll_unlock(poll_);
        if (!status) return status;
        if (avahi_threaded_poll_start(poll_) < 0) return fail("could not start the avahi event loop");
        name_poll_thread();
        return {};
    }

    Result<PublishState> publish(const Advertisement& ad, const std::vector<InterfaceAddress>& addresses) override {
        Lock lock(poll_);
        wanted_ = Wanted{ad, addresses, ad.instance, ad.host_name};
        return register_wanted();
    }

    void unpublish() override {
        Lock lock(poll_);
        wanted_.reset();
        established_ = false;
        if (group_) avahi_entry_group_reset(group_);
    }

    std::optional<std::string> registered_name() override {
        Lock lock(poll_);
        if (!wanted_) return std::nullopt;
        return joined_name(wanted_->instance.c_str(), kServiceType.data(), kDomain.data());
    }

    bool established() override {
        Lock lock(poll_);
        return established_;
    }

    std::optional<BrowseEvent> next_event(std::chrono::milliseconds limit) override {
        std::unique_lock lock(queue_mutex_);
        // A shutdown ends the wait: the browse thread is joined right after.
        queue_changed_.wait_for(lock, limit, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        auto e = std::move(queue_.front());
        queue_.pop_front();
        return e;
    }

    Status renew_browse() override {
        Lock lock(poll_);
        if (!client_ || avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING)
            return fail("the mDNS daemon is not running");
        if (browser_) avahi_service_browser_free(browser_);
        browser_ = nullptr;
        return new_browser();
    }

    void shutdown() override {
        {
            std::lock_guard lock(queue_mutex_);
            closed_ = true;
        }
        queue_changed_.notify_all();
        if (!poll_) return;
        avahi_threaded_poll_stop(poll_);
        // Freeing the client frees its groups, browsers and resolvers.
        if (client_) avahi_client_free(client_);
        client_ = nullptr;
        group_ = nullptr;
        browser_ = nullptr;
        resolvers_.clear();
        avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
    }

private:
    struct Lock {
        explicit Lock(AvahiThreadedPoll* p) : poll(p) {
            if (poll) avahi_threaded_poll_lock(poll);
        }
        ~Lock() {
            if (poll) avahi_threaded_poll_unlock(poll);
        }
        AvahiThreadedPoll* poll;
    };

    struct Wanted {
        Advertisement ad;
        std::vector<InterfaceAddress> addresses;
        std::string instance;  // after collisions
        std::string host;
    };

    // One resolver per interface, protocol and instance; avahi resolves one
    // address for each, so the instance's addresses are gathered over them.
    struct Part {
        std::string host_name;
        std::uint16_t port = 0;
        IpAddress address;
        std::map<std::string, std::string> txt;
    };
    struct Resolving {
        AvahiServiceResolver* resolver = nullptr;
        std::string full_name;
        std::optional<Part> part;
    };

    Status new_client() {
        int error = 0;
        auto* c = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &AvahiResponder::on_client,
                                   this, &error);
        if (!c) return failf("could not create the avahi client: {}", avahi_strerror(error));
        client_ = c;
        return {};
    }

    Status new_browser() {
        browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kServiceType.data(),
                                             kDomain.data(), AvahiLookupFlags(0), &AvahiResponder::on_browse, this);
        if (!browser_) {
            std::string reason = avahi_strerror(avahi_client_errno(client_));
            browse_failed(reason);
            return fail(std::move(reason));
        }
        return {};
    }

    // The daemon runs but browses for nobody: said once until a browse
    // works again. The browse thread's renewal tries again meanwhile, and
    // the beacons find computers.
    void browse_failed(const std::string& reason) {
        if (std::exchange(browse_failure_told_, true)) {
            log::debug("mDNS browse failed again: {}", reason);
            return;
        }
        log::warn("Local discovery could not browse for Corvane computers ({}); nearby computers are found by LAN "
                  "beacons until it can",
                  reason);
    }

    Result<PublishState> register_wanted() {
        established_ = false;
        if (!wanted_) return PublishState::Registered;
        if (!client_ || avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING)
            return PublishState::WaitingForDaemon;
        if (!group_) group_ = avahi_entry_group_new(client_, &AvahiResponder::on_group, this);
        if (!group_) return fail(avahi_strerror(avahi_client_errno(client_)));
        avahi_entry_group_reset(group_);
        auto refused = [&](int code) -> Result<PublishState> {
            avahi_entry_group_reset(group_);
            return fail(avahi_strerror(code));
        };
        // An address announced on another interface is one the computers
        // there may not reach, and take instead of the right one.
        for (const auto& published : wanted_->addresses) {
            auto a = to_avahi(published.address);
            const AvahiIfIndex where = published.interface ? AvahiIfIndex(published.interface) : AVAHI_IF_UNSPEC;
            int r = avahi_entry_group_add_address(group_, where, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                                  wanted_->host.c_str(), &a);
            if (r < 0) return refused(r);
        }
        AvahiStringList* txt = nullptr;
        for (auto it = wanted_->ad.txt.rbegin(); it != wanted_->ad.txt.rend(); ++it)
            txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
        int r = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                     wanted_->instance.c_str(), kServiceType.data(), nullptr,
                                                     wanted_->host.c_str(), wanted_->ad.port, txt);
        avahi_string_list_free(txt);
        if (r < 0) return refused(r);
        r = avahi_entry_group_commit(group_);
        if (r < 0) return refused(r);
        return PublishState::Registered;
    }

    // Another computer holds our names: take the next alternative of each.
    void on_collision() {
        if (!wanted_) return;
        auto instance = avahi_text(avahi_alternative_service_name(wanted_->instance.c_str()));
        auto label = wanted_->host.substr(0, wanted_->host.size() - kDomain.size() - 1);
        auto host = avahi_text(avahi_alternative_host_name(label.c_str())) + "." + std::string(kDomain);
        log::debug("mDNS name collision: {} is now {} on {}", wanted_->instance, instance, host);
        wanted_->instance = instance;
        wanted_->host = host;
        auto r = register_wanted();
        if (!r && events_.failed) events_.failed(r.error().message());
    }

    static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self_ptr) {
        auto* self = static_cast<AvahiResponder*>(self_ptr);
        if (g != self->group_) return;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                self->established_ = true;
                if (self->events_.published && self->wanted_)
                    self->events_.published(
                        joined_name(self->wanted_->instance.c_str(), kServiceType.data(), kDomain.data()));
                break;
            case AVAHI_ENTRY_GROUP_COLLISION: self->on_collision(); break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->established_ = false;
                if (self->events_.failed) self->events_.failed(avahi_strerror(avahi_client_errno(self->client_)));
                break;
            default: break;
        }
    }

    static void on_client(AvahiClient* c, AvahiClientState state, void* self_ptr) {
        auto* self = static_cast<AvahiResponder*>(self_ptr);
        self->client_ = c;
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING: {
                bool returned = std::exchange(self->missing_, false);
                if (!self->browser_) (void)self->new_browser();
                if (returned && self->events_.daemon_running) self->events_.daemon_running();
                auto r = self->register_wanted();
                if (!r && self->events_.failed) self->events_.failed(r.error().message());
                break;
            }
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The daemon renames itself; ours is registered again once it runs.
                self->established_ = false;
                if (self->group_) avahi_entry_group_reset(self->group_);
                break;
            case AVAHI_CLIENT_CONNECTING:
                self->missing_ = true;
                if (self->events_.daemon_missing) self->events_.daemon_missing();
                break;
            case AVAHI_CLIENT_FAILURE:
                if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                    // The daemon went away: start over and wait for it.
                    self->established_ = false;
                    self->resolvers_.clear();
                    self->group_ = nullptr;
                    self->browser_ = nullptr;
                    avahi_client_free(c);
                    self->client_ = nullptr;
                    self->missing_ = true;
                    if (self->events_.daemon_missing) self->events_.daemon_missing();
                    auto s = self->new_client();
                    if (!s) log::debug("{}", s.error());
                } else {
                    log::debug("avahi client failed: {}", avahi_strerror(avahi_client_errno(c)));
                }
                break;
        }
    }

    static void on_browse(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                          const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                          void* self_ptr) {
        auto* self = static_cast<AvahiResponder*>(self_ptr);
        if (b != self->browser_) return;
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                auto key = fmt::format("{}/{}/{}", iface, proto, name);
                auto full = joined_name(name, type, domain);
                if (self->resolvers_.contains(key)) {
                    // Seen again after a renewal, from the daemon's cache.
                    self->push_resolved(full, nullptr, true);
                    break;
                }
                auto* r =
                    avahi_service_resolver_new(self->client_, iface, proto, name, type, domain, AVAHI_PROTO_UNSPEC,
                                               AvahiLookupFlags(0), &AvahiResponder::on_resolve, self);
                if (!r) {
                    log::debug("could not resolve {}: {}", full, avahi_strerror(avahi_client_errno(self->client_)));
                    break;
                }
                self->resolvers_[key] = Resolving{r, full, std::nullopt};
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                auto key = fmt::format("{}/{}/{}", iface, proto, name);
                auto it = self->resolvers_.find(key);
                if (it == self->resolvers_.end()) break;
                auto full = it->second.full_name;
                avahi_service_resolver_free(it->second.resolver);
                self->resolvers_.erase(it);
                bool remaining = false;
                for (const auto& [k, v] : self->resolvers_) remaining = remaining || v.full_name == full;
                if (remaining) {
                    self->push_resolved(full);
                } else {
                    BrowseEvent e;
                    e.kind = BrowseEvent::Kind::Removed;
                    e.service.full_name = full;
                    self->push(std::move(e));
                }
                break;
            }
            case AVAHI_BROWSER_FAILURE:
                // Freed; the next renewal browses anew.
                avahi_service_browser_free(b);
                self->browser_ = nullptr;
                self->browse_failed(avahi_strerror(avahi_client_errno(self->client_)));
                break;
            case AVAHI_BROWSER_ALL_FOR_NOW: self->browse_failure_told_ = false; break;
            default: break;
        }
    }

    static void on_resolve(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                           const char* name, const char* type, const char* domain, const char* host_name,
                           const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                           void* self_ptr) {
        auto* self = static_cast<AvahiResponder*>(self_ptr);
        auto it = self->resolvers_.begin();
        while (it != self->resolvers_.end() && it->second.resolver != r) ++it;
        if (it == self->resolvers_.end()) return;
        if (event != AVAHI_RESOLVER_FOUND || !address) {
            log::debug("could not resolve {}: {}", joined_name(name, type, domain),
                       avahi_strerror(avahi_client_errno(self->client_)));
            // Freed; the next browse renewal resolves it again.
            avahi_service_resolver_free(r);
            self->resolvers_.erase(it);
            return;
        }
        auto ip = from_avahi(*address);
        if (!ip) return;
        it->second.part = Part{host_name ? host_name : "", port, *ip, txt_map(txt)};
        self->push_resolved(it->second.full_name, &*it->second.part);
    }

    // The instance with every address its resolvers found; the entries and
    // port of `latest` (else of any part).
    void push_resolved(const std::string& full, const Part* latest = nullptr, bool repeated = false) {
        BrowseEvent e;
        e.service.full_name = full;
        e.repeated = repeated;
        for (const auto& [k, v] : resolvers_) {
            if (v.full_name != full || !v.part) continue;
            if (!latest) latest = &*v.part;
            bool seen = false;
            for (const auto& a : e.service.addresses) seen = seen || a == v.part->address;
            if (!seen) e.service.addresses.push_back(v.part->address);
        }
        if (!latest) return;
        e.service.host_name = latest->host_name;
        e.service.port = latest->port;
        e.service.txt = latest->txt;
        push(std::move(e));
    }

    void push(BrowseEvent e) {
        {
            std::lock_guard lock(queue_mutex_);
            // A stalled reader must not let the queue grow without bound.
            if (queue_.size() >= 1024) queue_.pop_front();
            queue_.push_back(std::move(e));
        }
        queue_changed_.notify_one();
    }

    ResponderEvents events_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    std::optional<Wanted> wanted_;
    bool established_ = false;
    bool missing_ = false;  // the daemon was reported missing since it last ran
    bool browse_failure_told_ = false;
    std::map<std::string, Resolving> resolvers_;

    // The avahi loop's own thread takes a name top shows, from a timeout
    // that runs on it at once.
    void name_poll_thread() {
        Lock lock(poll_);
        const AvahiPoll* api = avahi_threaded_poll_get(poll_);
        timeval now{};
        avahi_elapse_time(&now, 0, 0);
        api->timeout_new(
            api, &now,
            [](AvahiTimeout* timeout, void* data) {
                name_this_thread("corvane-avahi");
                static_cast<const AvahiPoll*>(data)->timeout_free(timeout);
            },
            const_cast<AvahiPoll*>(api));
    }

    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<BrowseEvent> queue_;
    bool closed_ = false;  // shut down: a waiting reader returns at once
};

}  // namespace

Result<std::unique_ptr<Responder>> avahi_responder(ResponderEvents events) {
    auto r = std::make_unique<AvahiResponder>(std::move(events));
    TRY_STATUS(r->start());
    return std::unique_ptr<Responder>(std::move(r));
}

}  // namespace corvane::discovery
