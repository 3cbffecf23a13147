#pragma once
// A responder whose publications are recorded and whose browse events the
// test queues, for discovery's tests that must not touch a real mDNS daemon;
// and the bounded wait those tests use for what discovery's threads do.

#include "discovery/lan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::discovery::testing {

// Waits for a condition that other threads make true; bounded, so a fault
// fails the test instead of hanging it.
template <typename F>
::testing::AssertionResult eventually(F condition, const char* what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << "never: " << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::testing::AssertionSuccess();
}

struct ScriptedResponder : Responder {
    struct Shared {
        std::mutex m;
        std::condition_variable changed;
        std::vector<Advertisement> published;
        std::vector<std::vector<IpAddress>> addresses;
        Result<PublishState> answer = PublishState::Registered;
        bool established = false;
        bool shut = false;
        int unpublished = 0;
        // A renewal that stays under way until `shutting`, and then a little
        // longer: a shutdown that does not wait for it lands meanwhile.
        bool hold_renewal = false;
        bool renewing = false;
        bool shutting = false;
        bool renewed_while_shut = false;
        // What the renewal uses and shutdown frees, as the daemon's client of
        // the real responder: a renewal that outlives the shutdown reads it
        // freed, which the address sanitizer reports.
        std::unique_ptr<int> client = std::make_unique<int>(1);
        std::deque<BrowseEvent> events;
        ResponderEvents callbacks;
        std::size_t count() {
            std::lock_guard l(m);
            return published.size();
        }
    };
    explicit ScriptedResponder(std::shared_ptr<Shared> s) : s(std::move(s)) {}
    Result<PublishState> publish(const Advertisement& ad, const std::vector<InterfaceAddress>& a) override {
        std::lock_guard l(s->m);
        s->published.push_back(ad);
        auto& plain = s->addresses.emplace_back();
        for (const auto& each : a) plain.push_back(each.address);
        return s->answer;
    }
    void unpublish() override {
        std::lock_guard l(s->m);
        ++s->unpublished;
    }
    std::optional<std::string> registered_name() override {
        std::lock_guard l(s->m);
        if (s->published.empty()) return std::nullopt;
        return full_service_name(s->published.back().instance);
    }
    bool established() override {
        std::lock_guard l(s->m);
        return s->established;
    }
    std::optional<BrowseEvent> next_event(std::chrono::milliseconds limit) override {
        {
            std::lock_guard l(s->m);
            if (!s->events.empty()) {
                auto e = s->events.front();
                s->events.pop_front();
                return e;
            }
        }
        std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(1)));
        return std::nullopt;
    }
    Status renew_browse() override {
        std::unique_lock l(s->m);
        if (!s->hold_renewal) return {};
        const int* client = s->client.get();
        s->renewing = true;
        s->changed.wait_for(l, std::chrono::seconds(10), [&] { return s->shutting; });
        s->changed.wait_for(l, std::chrono::milliseconds(200), [&] { return s->shut; });
        s->renewed_while_shut = s->shut;
        s->renewing = false;
        if (client && *client != 1) return fail("the client changed under the renewal");
        return {};
    }
    void shutdown() override {
        {
            std::lock_guard l(s->m);
            s->shut = true;
            s->client.reset();
        }
        s->changed.notify_all();
    }
    std::shared_ptr<Shared> s;
};

// The factory for Options::responder; the responder's events go to `shared`.
inline ResponderFactory scripted_responder(std::shared_ptr<ScriptedResponder::Shared> shared) {
    return [shared](ResponderEvents events) -> Result<std::unique_ptr<Responder>> {
        shared->callbacks = std::move(events);
        return std::unique_ptr<Responder>(std::make_unique<ScriptedResponder>(shared));
    };
}

}  // namespace corvane::discovery::testing
