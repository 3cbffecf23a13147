// The message loop over real secure channels: every refusal ends the channel
// and changes nothing; the answers the loop gives on the same channel; the
// release of held input when a channel ends.

#include "network/tests/net_fixture.hpp"

#include "core/group.hpp"
#include "protocol/handshake.hpp"
#include "protocol/pipe.hpp"

#include <boost/asio/use_future.hpp>

#include <functional>

namespace corvane::network::testing {
namespace {

using protocol::WireMessage;

class DispatchTest : public GroupedCoreTest {
protected:
    // What the peer sees after sending `messages`: the loop's result once
    // the channel ended.
    Status exchange(const Computer& peer, std::vector<WireMessage> messages, bool over_relay = false,
                    const CorePtr& target = nullptr) {
        const CorePtr& core = target ? target : me;
        auto pair = open_pair(peer, core, over_relay);
        auto served = serve(core, pair, peer);
        for (const auto& m : messages) EXPECT_TRUE(run(pair.client.send_wire(m)));
        // A guard of real time: a channel that stays open fails this case
        // (the caller's trace names it) instead of hanging the test.
        auto end = run(within(Clock{}, 5s, pair.client.receive_wire()));
        if (!end) {
            ADD_FAILURE() << "the channel is still open after 5 s";
            pair.client.transport().close();
        } else {
            EXPECT_TRUE(*end && !**end) << "the channel should end without an answer";
        }
        if (served.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the message loop still runs after 5 s";
            return fail("the message loop did not end");
        }
        return served.get();
    }

    // Sends `messages`, makes sure they were handled (a ping answered after
    // them), closes and gives the loop's result.
    Status send_and_close(const Computer& peer, std::vector<WireMessage> messages) {
        auto pair = open_pair(peer, me);
        auto served = serve(me, pair, peer);
        messages.push_back(protocol::Ping{1, {}, {}});
        for (const auto& m : messages) EXPECT_TRUE(run(pair.client.send_wire(m)));
        EXPECT_TRUE(run(pair.client.receive_wire()));
        pair.client.transport().close();
        return served.get();
    }

    // The answer to `question` on a channel that stays open.
    WireMessage ask(const Computer& peer, const WireMessage& question, bool over_relay = false) {
        auto pair = open_pair(peer, me, over_relay);
        auto served = serve(me, pair, peer);
        EXPECT_TRUE(run(pair.client.send_wire(question)));
        auto answer = run(pair.client.receive_wire());
        EXPECT_TRUE(answer && *answer);
        pair.client.transport().close();
        EXPECT_TRUE(served.get());
        return answer && *answer ? **answer : WireMessage(protocol::Pong{});
    }

    std::string snapshot_text(const CorePtr& core) { return codec::to_json(core->snapshot()); }
    // What stays when a refused sender has become a known peer: the
    // waiting requests and the group.
    std::string joins_text(const CorePtr& core) {
        return codec::to_json(core->snapshot().pending_requests) + codec::to_json(core->group_state());
    }

    // Plays `as` listening for the first message of the first channel opened to it.
    struct Listener {
        std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
        std::future<std::optional<protocol::WireMessage>> first;
        std::uint16_t port() const { return acceptor->local_endpoint().port(); }
    };
    Listener listen_as(const Computer& as) {
        Listener l;
        l.acceptor = std::make_unique<asio::ip::tcp::acceptor>(
            runtime.executor(), asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        auto receive = [](asio::ip::tcp::acceptor& acceptor,
                          protocol::PrivateKey key) -> Task<std::optional<WireMessage>> {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            auto accepted = co_await protocol::accept(std::move(socket), std::move(key));
            if (!accepted) co_return std::nullopt;
            auto message = co_await accepted->channel.receive_wire();
            if (!message || !*message) co_return std::nullopt;
            co_return std::move(**message);
        };
        l.first =
            asio::co_spawn(strand(), receive(*l.acceptor, protocol::PrivateKey(as.private_key)), asio::use_future);
        return l;
    }

    protocol::JoinRequestMessage join_request(const DeviceIdentity& from) {
        const UtcTime now = UtcTime::from_wall(time->wall());
        return {JoinRequest{"req-1", from, group_id, "Test Bench", now, now.plus_seconds(60)}, 40000, 40001};
    }
    protocol::GroupSync group_sync(const Computer& from, std::string id) {
        auto package = *me->group_package();
        package.group.id = std::move(id);
        package.group.revision += 1;
        return {package, from.identity, 40000, 40001};
    }
    protocol::ClipboardBundle bundle(const Computer& from, std::string origin) {
        protocol::ClipboardBundle b;
        b.id = "bundle-" + from.identity.name;
        b.origin_device_id = std::move(origin);
        b.created_at_ms = 5;
        b.text = "copied";
        return b;
    }
    protocol::Realtime pointer(std::uint64_t sequence = 1) {
        return {{protocol::SessionId{7}, sequence, protocol::InputEvent{protocol::PointerInput{0.5, 0.5}}}};
    }
    protocol::Realtime key(protocol::KeyName k, bool down, std::uint64_t sequence) {
        return {{protocol::SessionId{7}, sequence, protocol::InputEvent{protocol::KeyInput{protocol::Key(k), down}}}};
    }

    Computer stranger = computer(4, "Stranger");
};

TEST_F(DispatchTest, EveryRefusalEndsTheChannelAndChangesNothing) {
    const std::string mine = member.identity.id, theirs = other.identity.id, nobody = stranger.identity.id;
    const protocol::JoinDecision decision{"req-1", true, {}, *me->group_package(), stranger.identity, 40000, 40001};
    protocol::JoinDecision impostor = decision;
    impostor.sender = member.identity;
    protocol::GroupSync forged = group_sync(stranger, group_id);
    forged.sender = member.identity;
    const protocol::VideoLease lease{"lease-1", theirs, mine, "Member", true, true, 0, {}};
    auto other_group_request = join_request(stranger.identity);
    other_group_request.request.requested_group_id = "another-group";
    protocol::JoinDecision no_package = decision;
    no_package.package.reset();
    protocol::JoinDecision unasked = decision;
    unasked.approved = false;
    auto broken = group_sync(member, group_id);
    broken.package.secret.resize(5);
    auto expect_answer = [&](const CorePtr& from, std::string requested_group) {
        return [this, from, requested_group] {
            const UtcTime now = UtcTime::from_wall(time->wall());
            from->outgoing_joins.with([&](core::OutgoingJoins& t) {
                t.insert("req-1",
                         {stranger.identity.id, stranger.identity.public_key, requested_group, now.plus_seconds(60)},
                         now);
            });
        };
    };
    auto set_lease = [&](std::optional<protocol::VideoLease> l) {
        return [this, l] { me->runtime.with([&](core::RuntimeInternal& r) { r.video_lease = l; }); };
    };

    auto alone = make_core("Alone", 9);
    struct Case {
        std::string name;
        const Computer& from;
        WireMessage message;
        std::string error;
        bool over_relay = false;
        CorePtr target = nullptr;
        bool records_peer = false;  // a LAN sender may become a known peer first
        std::function<void()> prepare = [] {};
        std::function<void()> undo = [] {};
    } cases[] = {
        {"join request over the relay", stranger, join_request(stranger.identity),
         "joining is accepted only over the local network", true},
        {"join decision over the relay", stranger, decision, "joining is accepted only over the local network", true},
        {"join request for someone else", stranger, join_request(member.identity),
         "device identity did not match secure channel"},
        {"join decision from someone else", stranger, impostor, "device identity did not match secure channel"},
        {"join request the core cannot take", stranger, other_group_request,
         "join request refused: requested group does not match", false, nullptr, true},
        {"approval without the group", stranger, no_package, "approved request did not include the group"},
        {"decision nobody asked for", stranger, unasked, "join decision does not answer a request from this computer"},
        {"approval for another group", stranger, decision, "join decision is for a different group", false, alone,
         false, expect_answer(alone, "another-group")},
        {"approval while in a group", stranger, decision, "join decision arrived after joining a group", false, nullptr,
         false, expect_answer(me, group_id)},
        {"group sync from someone else", stranger, forged, "device identity did not match secure channel"},
        {"group sync without a group", member, group_sync(member, group_id),
         "group updates are accepted only from the current group", false, alone},
        {"group sync of another group", member, group_sync(member, "another-group"), "untrusted group update"},
        {"group sync from a non-member", stranger, group_sync(stranger, group_id), "untrusted group update"},
        {"group sync that cannot be applied", member, broken, "received an invalid group key", false, nullptr, true},
        {"member left for someone else", member, protocol::MemberLeft{group_id, theirs},
         "member identity did not match secure channel"},
        {"member left without a group", member, protocol::MemberLeft{group_id, mine}, "not connected", false, alone},
        {"member left of another group", member, protocol::MemberLeft{"another-group", mine},
         "member-left message is for another group"},
        {"clipboard of another origin", member, protocol::Clipboard{bundle(member, theirs)},
         "untrusted clipboard sender"},
        {"clipboard from a non-member", stranger, protocol::Clipboard{bundle(stranger, nobody)},
         "untrusted clipboard sender"},
        {"proposal for another viewer", member, protocol::LeaseProposal{"p1", theirs, mine, 1},
         "untrusted remote-view proposal"},
        {"proposal for a non-member target", member, protocol::LeaseProposal{"p1", mine, nobody, 1},
         "untrusted remote-view proposal"},
        {"proposal from a non-member", stranger, protocol::LeaseProposal{"p1", nobody, mine, 1},
         "untrusted remote-view proposal"},
        {"lease from a non-coordinator", member, protocol::LeaseGranted{lease},
         "remote-view lease was not issued by the group coordinator"},
        {"revocation without a lease", member, protocol::LeaseRevoked{"lease-1", "why"},
         "untrusted remote-view revocation"},
        {"revocation from a bystander", member, protocol::LeaseRevoked{"lease-2", "why"},
         "untrusted remote-view revocation", false, nullptr, false,
         set_lease(protocol::VideoLease{"lease-2", theirs, me->identity().id, "Me", true, true, 0, {}}),
         set_lease(std::nullopt)},
        {"stream request over the relay", member, protocol::VideoStreamRequest{"lease-1", me->identity().id},
         "video over the Internet is turned off", true},
        {"path probe over the relay", member, protocol::VideoPathProbe{"probe-1"},
         "video over the Internet is turned off", true},
        {"stream request without a lease", member, protocol::VideoStreamRequest{"lease-1", me->identity().id},
         "unexpected video stream request"},
        {"stream start without a lease", member, protocol::VideoStreamStart{"lease-1", mine},
         "unexpected video stream"},
        {"frame of another source", member, protocol::VideoFrame{"lease-1", theirs, 1, 1, 1, 1, {}},
         "video source did not match secure channel"},
        {"real-time input from a non-member", stranger, pointer(), "untrusted real-time input sender"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CorePtr& target = c.target ? c.target : me;
        c.prepare();
        auto view = [&] { return c.records_peer ? joins_text(target) : snapshot_text(target); };
        const std::string saved = saved_text(target), before = view();
        auto result = exchange(c.from, {c.message}, c.over_relay, target);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_EQ(saved_text(target), saved);
        EXPECT_EQ(view(), before);
        c.undo();
    }
}

TEST_F(DispatchTest, AJoinRequestOnTheLanWaitsForTheUser) {
    EXPECT_TRUE(send_and_close(stranger, {join_request(stranger.identity)}));
    auto pending = me->snapshot().pending_requests;
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].from_device, stranger.identity);
    EXPECT_EQ(calls(me, "notify"),
              std::vector<std::string>{
                  "Corvane connection request\nStranger wants to connect. Approve or deny from the popup."});
}

TEST_F(DispatchTest, ARepeatedRequestIsShownAgainOnceAndOneTheTableCannotHoldIsRefused) {
    // The same computer asking again (its popup may have been closed) is
    // shown again once; asking more, or with a fresh key from its address,
    // replaces its request without another popup or notification.
    auto shown = [&] { return std::pair(calls(me, "notify").size(), calls(me, "show_approval").size()); };
    EXPECT_TRUE(send_and_close(stranger, {join_request(stranger.identity)}));
    EXPECT_EQ(shown(), std::pair(1ul, 1ul));
    EXPECT_TRUE(send_and_close(stranger, {join_request(stranger.identity)}));
    EXPECT_EQ(shown(), std::pair(2ul, 2ul)) << "a request that came back was not shown again";
    EXPECT_TRUE(send_and_close(stranger, {join_request(stranger.identity)}));
    const Computer rotated = computer(5, "Stranger");
    EXPECT_TRUE(send_and_close(rotated, {join_request(rotated.identity)}));
    EXPECT_TRUE(send_and_close(rotated, {join_request(rotated.identity)}));
    EXPECT_EQ(shown(), std::pair(2ul, 2ul));
    ASSERT_EQ(me->snapshot().pending_requests.size(), 1u);

    // Eight other computers wait; the next one is told that it cannot.
    me->pending_joins.with([](core::PendingJoins& table) { table.clear(); });
    for (std::uint8_t seed = 10; seed < 18; ++seed) {
        auto waiting = join_request(computer(seed).identity).request;
        waiting.id = "waiting-" + std::to_string(seed);
        PeerEndpoint reply;
        reply.address = IpAddress::v4(10, 0, 0, seed);
        ASSERT_TRUE(me->add_pending_join(std::move(waiting), reply));
    }
    auto requester = listen_as(computer(20, "Late"));
    auto request = join_request(computer(20, "Late").identity);
    request.reply_tcp_port = requester.port();
    auto refused = exchange(computer(20, "Late"), {request}, false, me);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "join request refused: too many connection requests are waiting");
    ASSERT_EQ(requester.first.wait_for(5s), std::future_status::ready) << "the requester was never told";
    auto answer = requester.first.get();
    ASSERT_TRUE(answer && std::holds_alternative<protocol::JoinDecision>(*answer));
    const auto& decision = std::get<protocol::JoinDecision>(*answer);
    EXPECT_FALSE(decision.approved);
    EXPECT_EQ(decision.reason, "too many connection requests are waiting");
}

TEST_F(DispatchTest, AClipboardFromASenderThatPausedIsDropped) {
    me->note_authenticated_pause(member.identity.id, true);
    EXPECT_TRUE(send_and_close(member, {protocol::Clipboard{bundle(member, member.identity.id)}}));
    EXPECT_TRUE(calls(me, "clipboard::apply_remote").empty());
    me->note_authenticated_pause(member.identity.id, false);
    EXPECT_TRUE(send_and_close(member, {protocol::Clipboard{bundle(member, member.identity.id)}}));
    EXPECT_EQ(calls(me, "clipboard::apply_remote"), std::vector<std::string>{"bundle-Member"});
}

// What a sender may send is held to its standing and the message's kind: a
// message past its limit ends the channel as soon as it grows past it.
TEST_F(DispatchTest, AMessagePastItsLimitEndsTheChannel) {
    DeviceIdentity long_named = stranger.identity;
    long_named.name = std::string(100'000, 'n');
    const protocol::Ping big_ping{1, std::vector<DisplayInfo>(600, DisplayInfo{std::string(100, 'd'), "", 0, 0, 1, 1, false}),
                                  {}};
    auto big = bundle(member, member.identity.id);
    big.text = std::string(1u << 20, 'c');
    struct Case {
        const char* name;
        const Computer& from;
        WireMessage message;
        const char* refusal;  // none: handled
    };
    const Case cases[] = {
        {"a stranger's join request past one chunk", stranger, join_request(long_named),
         "secure message exceeded its limit of 60000 bytes"},
        {"a member's ping past one chunk", member, big_ping, "secure message exceeded its limit of 60000 bytes"},
        {"a member's clipboard of a megabyte", member, protocol::Clipboard{big}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.refusal) {
            EXPECT_TRUE(send_and_close(c.from, {c.message}));
            EXPECT_EQ(calls(me, "clipboard::apply_remote"), std::vector<std::string>{"bundle-Member"});
            continue;
        }
        auto pair = open_pair(c.from, me);
        auto served = serve(me, pair, c.from);
        (void)run(pair.client.send_wire(c.message));
        pair.client.transport().close();
        ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
        auto result = served.get();
        ASSERT_FALSE(result) << "the message was taken";
        EXPECT_EQ(result.error().message(), c.refusal);
    }
    EXPECT_TRUE(me->snapshot().pending_requests.empty());
}

TEST_F(DispatchTest, EveryMessageOnTheLanRefreshesTheMembersContact) {
    me->note_authenticated_peer(lan_endpoint(member.identity, IpAddress::v4(127, 0, 0, 1), 40000, 40001, time->mono()));
    advance(17s);
    ASSERT_FALSE(me->is_lan_fresh(member.identity.id));
    (void)ask(member, protocol::Ping{1, {}, {}}, /*over_relay=*/true);
    EXPECT_FALSE(me->is_lan_fresh(member.identity.id)) << "a relay stream is no LAN contact";
    EXPECT_TRUE(send_and_close(member, {}));
    EXPECT_TRUE(me->is_lan_fresh(member.identity.id));
}

TEST_F(DispatchTest, AnOlderGroupIsAnsweredWithTheMergedOne) {
    edit_group({me}, [](GroupState& g) { g.revision = 5; });
    auto back = listen_as(member);
    auto older = group_sync(member, group_id);
    older.package.group.revision = 2;
    older.reply_tcp_port = back.port();
    EXPECT_TRUE(send_and_close(member, {older}));
    ASSERT_EQ(back.first.wait_for(5s), std::future_status::ready) << "no answer came back";
    auto answer = back.first.get();
    ASSERT_TRUE(answer && std::holds_alternative<protocol::GroupSync>(*answer));
    EXPECT_EQ(std::get<protocol::GroupSync>(*answer).package.group.revision, 5u);
    EXPECT_EQ(std::get<protocol::GroupSync>(*answer).sender, me->identity());
}

TEST_F(DispatchTest, ARemovedComputerIsAnsweredOnANewConnection) {
    edit_group({me}, [&](GroupState& g) { g.removed.push_back(RemovedMember{stranger.identity.public_key, 1}); });
    const std::string saved = saved_text(me);

    // Its join request: refused, and told so at its reply port.
    auto requester = listen_as(stranger);
    auto request = join_request(stranger.identity);
    request.reply_tcp_port = requester.port();
    const std::string refusal = "This computer was removed from the group. Update Corvane and ask to join again.";
    auto refused = exchange(stranger, {request});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "join request refused: " + refusal);
    auto answer = requester.first.get();
    ASSERT_TRUE(answer);
    const auto& decision = std::get<protocol::JoinDecision>(*answer);
    EXPECT_EQ(decision.request_id, "req-1");
    EXPECT_FALSE(decision.approved);
    EXPECT_EQ(decision.reason, refusal);
    EXPECT_EQ(decision.sender, me->identity());

    // Its group sync on the LAN: refused, and the removal notice goes to it.
    auto noticed = listen_as(stranger);
    auto sync = group_sync(stranger, group_id);
    sync.reply_tcp_port = noticed.port();
    auto untrusted = exchange(stranger, {sync});
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message(), "untrusted group update");
    auto notice = noticed.first.get();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(std::holds_alternative<protocol::GroupSync>(*notice));
    EXPECT_EQ(saved_text(me), saved);
}

TEST_F(DispatchTest, ADenialIsShownAndItsPackageIgnored) {
    auto alone = make_core("Alone", 9);
    const UtcTime now = UtcTime::from_wall(time->wall());
    for (std::optional<std::string> reason : {std::optional<std::string>("Busy"), std::optional<std::string>()}) {
        alone->outgoing_joins.with([&](core::OutgoingJoins& t) {
            t.insert(
                "req-1",
                core::OutgoingJoin{stranger.identity.id, stranger.identity.public_key, group_id, now.plus_seconds(60)},
                now);
        });
        protocol::JoinDecision denial{"req-1", false, reason, *me->group_package(), stranger.identity, 1, 2};
        auto pair = open_pair(stranger, alone);
        auto served = serve(alone, pair, stranger);
        ASSERT_TRUE(run(pair.client.send_wire(denial)));
        ASSERT_TRUE(run(pair.client.send_wire(protocol::Ping{1, {}, {}})));
        ASSERT_TRUE(run(pair.client.receive_wire()));
        pair.client.transport().close();
        EXPECT_TRUE(served.get());
    }
    EXPECT_EQ(calls(alone, "notify"), (std::vector<std::string>{"Connection request denied\nBusy",
                                                                "Connection request denied\nThe request was denied"}));
    EXPECT_FALSE(alone->group_state());
}

TEST_F(DispatchTest, ARelayStreamMustComeFromTheTrustedMemberTheRelayNamed) {
    for (const auto& [named, peer] :
         {std::pair{other.identity.id, member}, std::pair{stranger.identity.id, stranger}}) {
        auto [ours, theirs] = relay::make_pipe_pair();
        auto served =
            asio::co_spawn(strand(), net(me).handle_relay_connection(named, std::move(theirs)), asio::use_future);
        auto channel = run(protocol::initiate_relay(std::move(ours), protocol::PrivateKey(peer.private_key),
                                                    me->identity().public_key));
        ASSERT_TRUE(channel);
        ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
        auto refused = served.get();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "relay peer identity is not a trusted group member");
        // Refused before any message is read: the stream is closed.
        auto end = run(channel->receive_wire());
        EXPECT_TRUE(end && !*end);
    }
}

TEST_F(DispatchTest, PingsAreAnsweredOnTheChannelWithWhatTheProberMaySee) {
    const protocol::Ping ping{77, {default_display()}, true};
    auto trusted = std::get<protocol::Pong>(ask(member, ping));
    EXPECT_EQ(trusted, (protocol::Pong{77, me->input().display_topology(), false}));
    EXPECT_TRUE(me->is_sharing_paused(member.identity.id));

    for (bool relay : {false, true}) {
        auto answer = ask(relay ? member : stranger, protocol::Ping{78, {}, {}}, relay);
        EXPECT_EQ(std::get<protocol::Pong>(answer).sent_at_ms, 78u);
        EXPECT_EQ(std::get<protocol::Pong>(answer).displays.empty(), !relay);
    }
}

TEST_F(DispatchTest, PathProbesAreAnsweredOnTheLanAndOverTheRelayWhenVideoIsAllowed) {
    EXPECT_EQ(ask(member, protocol::VideoPathProbe{"p-1"}), WireMessage(protocol::VideoPathReady{"p-1"}));
    edit_group({me}, [](GroupState& g) { g.internet = GroupInternetPolicy{true, true, 9, "x"}; });
    EXPECT_EQ(ask(member, protocol::VideoPathProbe{"p-2"}, true), WireMessage(protocol::VideoPathReady{"p-2"}));
}

TEST_F(DispatchTest, AMemberLeftForAKeyTheGroupDoesNotHoldIsIgnored) {
    // The group lists the stranger's id with another key: nothing is removed,
    // and the channel stays open for the ping that follows.
    edit_group({me}, [&](GroupState& g) {
        GroupMember forged = core::group::member_from_identity(stranger.identity);
        forged.public_key = other.identity.public_key;
        g.members.push_back(forged);
    });
    const std::string saved = saved_text(me);
    EXPECT_TRUE(send_and_close(stranger, {protocol::MemberLeft{group_id, stranger.identity.id}}));
    EXPECT_EQ(saved_text(me), saved);
}

TEST_F(DispatchTest, AnEndingChannelReleasesOnlyWhatItPressed) {
    using protocol::KeyName;
    auto injected = [&] { return calls(me, "input::queue_injected_input"); };
    auto key_json = [](KeyName k, bool down) {
        return codec::to_json(protocol::RemoteInput(protocol::KeyInput{protocol::Key(k), down}));
    };

    // Channel 1 presses Shift and A and ends: A, then Shift are released.
    EXPECT_TRUE(send_and_close(member, {key(KeyName::ShiftLeft, true, 1), key(KeyName::KeyA, true, 2)}));
    auto after_first = injected();
    ASSERT_EQ(after_first.size(), 4u);
    EXPECT_EQ(after_first[2], key_json(KeyName::KeyA, false));
    EXPECT_EQ(after_first[3], key_json(KeyName::ShiftLeft, false));

    // Channel 2 presses Shift; channel 3 moves the pointer: the release comes
    // first, and the end of channel 2 has nothing left to release.
    record_of(*me).clear();
    auto second = open_pair(member, me);
    auto second_served = serve(me, second, member);
    ASSERT_TRUE(run(second.client.send_wire(key(KeyName::ShiftLeft, true, 3))));
    // Answered only once the key before it was handled: the channels race otherwise.
    ASSERT_TRUE(run(second.client.send_wire(protocol::Ping{1, {}, {}})));
    ASSERT_TRUE(run(second.client.receive_wire()));
    auto third = open_pair(member, me);
    auto third_served = serve(me, third, member);
    ASSERT_TRUE(run(third.client.send_wire(pointer(4))));
    ASSERT_TRUE(run(third.client.send_wire(protocol::Ping{1, {}, {}})));
    ASSERT_TRUE(run(third.client.receive_wire()));
    second.client.transport().close();
    EXPECT_TRUE(second_served.get());
    third.client.transport().close();
    EXPECT_TRUE(third_served.get());
    auto moves = injected();
    ASSERT_EQ(moves.size(), 3u);
    EXPECT_EQ(moves[1], key_json(KeyName::ShiftLeft, false));
    EXPECT_EQ(moves[2], codec::to_json(protocol::RemoteInput(protocol::PointerInput{0.5, 0.5})));
}

TEST_F(DispatchTest, AnAcceptedStreamRequestTakesTheChannelUntilTheLeaseEnds) {
    const std::string self = me->identity().id;
    me->runtime.with([&](core::RuntimeInternal& r) {
        r.video_lease = protocol::VideoLease{"lease-1", member.identity.id, self, "Me", true, true, 0, {}};
    });
    auto pair = open_pair(member, me);
    auto served = serve(me, pair, member);
    ASSERT_TRUE(run(pair.client.send_wire(protocol::VideoStreamRequest{"lease-1", self})));
    auto start = run(pair.client.receive_wire());
    ASSERT_TRUE(start && *start);
    EXPECT_EQ(**start, WireMessage(protocol::VideoStreamStart{"lease-1", self}));
    // Never read: read, it would end the loop with a refusal.
    ASSERT_TRUE(run(pair.client.send_wire(protocol::MemberLeft{group_id, other.identity.id})));
    me->runtime.with([](core::RuntimeInternal& r) { r.video_lease.reset(); });
    // The sender looks at the lease once per frame interval of the clock.
    ASSERT_TRUE(eventually([&] {
        advance(100ms);
        return served.wait_for(0ms) == std::future_status::ready;
    }));
    auto end = run(pair.client.receive_wire());
    EXPECT_TRUE(!end || !*end);
    EXPECT_TRUE(served.get());
}

TEST_F(DispatchTest, AStreamTheRelayHandsToTheCoreIsServedLikeAConnection) {
    auto [ours, theirs] = relay::make_pipe_pair();
    me->relay_incoming_pipe(member.identity.id, std::move(theirs));
    auto channel = run(
        protocol::initiate_relay(std::move(ours), protocol::PrivateKey(member.private_key), me->identity().public_key));
    ASSERT_TRUE(channel) << channel.error().full();
    const WireMessage ping(protocol::Ping{5, {}, std::nullopt});
    ASSERT_TRUE(run(channel->send_wire(ping)));
    auto answer = run(channel->receive_wire());
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(std::get<protocol::Pong>(**answer).sent_at_ms, 5u);
}

}  // namespace
}  // namespace corvane::network::testing
