#pragma once
// What the multi-host tests of the program's wiring do with their nodes
// (CoreNode): commands that must succeed, readings of the snapshot, joining
// through discovery and heartbeats on the nodes' clocks. GoogleTest
// assertions; not for benchmarks.

#include "discovery/tests/core_node.hpp"
#include "network/tests/net_fixture.hpp"
#include "protocol/handshake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace corvane::discovery::testing {

using codec::JsonValue;

// How long a node may take to finish on its own what follows a command.
constexpr std::chrono::milliseconds kSettleLimit{15'000};

// One command that must succeed.
inline JsonValue call(CoreNode& node, JsonValue::Object command) {
    const std::string text = write_json(JsonValue(command));
    auto reply = node.call(std::move(command));
    EXPECT_TRUE(reply.get("ok")) << node.host() << ": " << text << " -> " << write_json(reply);
    return reply;
}

inline const JsonValue* member_of(const JsonValue& snapshot, const std::string& id) {
    const JsonValue* group = snapshot.get("group");
    if (!group || group->is_null()) return nullptr;
    for (const auto& m : *group->get("members")->as_array())
        if (*m.get("id")->as_string() == id) return &m;
    return nullptr;
}

inline std::size_t member_count(const JsonValue& snapshot) {
    const JsonValue* group = snapshot.get("group");
    return group && !group->is_null() ? group->get("members")->as_array()->size() : 0;
}

inline const JsonValue* nearby(const JsonValue& snapshot, const std::string& id) {
    for (const auto& d : *snapshot.get("nearbyDevices")->as_array())
        if (*d.get("id")->as_string() == id) return &d;
    return nullptr;
}

// The displays that the group's layout holds for a computer.
inline std::size_t layout_displays(const JsonValue& snapshot, const std::string& id) {
    const JsonValue* group = snapshot.get("group");
    if (!group || group->is_null()) return 0;
    for (const auto& node : *group->get("layout")->as_array())
        if (*node.get("deviceId")->as_string() == id) return node.get("displays")->as_array()->size();
    return 0;
}

inline bool flag(const JsonValue* v, std::string_view key) {
    const JsonValue* f = v ? v->get(key) : nullptr;
    return f && f->as_bool() && *f->as_bool();
}

inline bool eventually(const std::function<bool()>& done) { return network::testing::eventually(done, kSettleLimit); }

// `joiner` finds the group that `host` advertises, asks to join it, and
// `host` approves.
inline void join(CoreNode& joiner, CoreNode& host) {
    std::string group;
    ASSERT_TRUE(eventually([&] {
        const JsonValue view = joiner.snapshot();
        const JsonValue* seen = nearby(view, host.id());
        const JsonValue* id = seen ? seen->get("groupId") : nullptr;
        if (id && id->as_string()) group = *id->as_string();
        return !group.empty();
    })) << joiner.host()
        << " never found the group of " << host.host() << " (" << host.id() << "); it sees "
        << write_json(*joiner.snapshot().get("nearbyDevices"));
    call(joiner, {{"cmd", "request_join"}, {"peer", host.id()}, {"group", group}});
    std::string request;
    ASSERT_TRUE(eventually([&] {
        // A node too busy to answer in time gives a snapshot without requests.
        const JsonValue view = host.snapshot();
        const JsonValue* pending = view.get("pendingRequests");
        if (pending && pending->as_array() && pending->as_array()->size() == 1)
            request = *(*pending->as_array())[0].get("id")->as_string();
        return !request.empty();
    })) << host.host()
        << " never saw the request of " << joiner.host() << host.log();
    call(host, {{"cmd", "respond"}, {"request", request}, {"approve", true}});
    joiner.refresh();
}

// Every node in `live` has a peer-table entry for every other one.
inline void all_found(const std::vector<CoreNode*>& live) {
    for (auto* seer : live)
        for (auto* seen : live)
            if (seer != seen) {
                ASSERT_TRUE(eventually([&] { return nearby(seer->snapshot(), seen->id()) != nullptr; }))
                    << seer->host() << " never found " << seen->host();
            }
}

// Moves every node's clock by one heartbeat period and waits until each
// member in `live` has had authenticated LAN contact, at the new time, with
// every other one. The clocks move one after another, in steps of a quarter
// of a handshake's limit: a node whose new tick probes another that has not
// moved yet would see that one's single jump of the whole limit end the
// handshake it had just begun.
inline void heartbeat(const std::vector<CoreNode*>& live) {
    static_assert(protocol::kHandshakeTimeout == std::chrono::seconds(4));
    for (int step = 0; step < 4; ++step)
        for (auto* n : live) call(*n, {{"cmd", "advance"}, {"ms", JsonValue::from_uint(1000)}});
    for (auto* seer : live)
        for (auto* seen : live) {
            if (seer == seen) continue;
            ASSERT_TRUE(eventually([&] {
                const JsonValue view = seer->snapshot();
                const JsonValue* age =
                    member_of(view, seen->id()) ? member_of(view, seen->id())->get("lastSeenMs") : nullptr;
                return age && age->as_number() && age->as_number()->u < 4000;
            })) << seer->host()
                << " had no LAN contact with " << seen->host() << seer->log();
        }
}

}  // namespace corvane::discovery::testing
