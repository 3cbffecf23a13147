// The receivers on their own: real-time input and the watch of what a
// controller holds, remote-view frames, the clipboard order and the identity
// rule.

#include "input/routing/keys.hpp"
#include "network/tests/net_fixture.hpp"

#include <limits>

namespace corvane::network::testing {
namespace {

using protocol::DatagramPayload;
using protocol::Key;
using protocol::KeyName;
using protocol::RemoteInput;

class ReceiversTest : public GroupedCoreTest {
protected:
    void set_platform(Platform platform) {
        edit_group({me}, [&](GroupState& g) { g.members[1].platform = platform; });
    }

    Status send(RemoteInput input, std::string_view connection = "c1") {
        DatagramPayload payload{session, ++sequence, protocol::InputEvent{std::move(input)}};
        return accept_realtime(*me, member.public_key, connection, payload);
    }

    std::vector<std::string> injected() { return calls(me, "input::queue_injected_input"); }

    protocol::SessionId session{1};
    std::uint64_t sequence = 0;
};

std::string json(const RemoteInput& input) { return codec::to_json(input); }

TEST_F(ReceiversTest, TheReplayGuardDropsRepeatedAndOlderSequences) {
    auto payload = [&](std::uint8_t s, std::uint64_t n) {
        return DatagramPayload{protocol::SessionId{s}, n, protocol::InputEvent{protocol::PointerInput{0.1, 0.2}}};
    };
    for (std::uint64_t n : {5, 6, 6, 4, 7}) ASSERT_TRUE(accept_realtime(*me, member.public_key, "c1", payload(9, n)));
    EXPECT_EQ(injected().size(), 3u);
    // A restarted sender has a new session and starts low again.
    ASSERT_TRUE(accept_realtime(*me, member.public_key, "c1", payload(10, 1)));
    EXPECT_EQ(injected().size(), 4u);
    EXPECT_EQ(me->input_events_received.load(), 4u);
    EXPECT_TRUE(me->reclaim_input.load());

    auto refused = accept_realtime(*me, computer(4).public_key, "c1", payload(9, 100));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "untrusted real-time input sender");
}

// This computer is a Linux desktop: a notch is a notch whoever sent it, a
// macOS member's wheel points (40 to a notch) add up across events, and only
// codes that mean something here are injected.
TEST_F(ReceiversTest, EventsAreAdaptedToTheSendersPlatform) {
    const RemoteInput raw_175 = protocol::KeyInput{Key::unknown(175), true};
    struct Case {
        Platform platform;
        RemoteInput received;
        std::optional<RemoteInput> injected;
    } cases[] = {
        {Platform::Windows, protocol::WheelInput{0, 3}, protocol::WheelInput{0, 3}},
        {Platform::Linux, protocol::WheelInput{-1, std::int64_t{1} << 62},
         protocol::WheelInput{-1, std::int64_t{1} << 62}},
        {Platform::Macos, protocol::WheelInput{0, 30}, std::nullopt},
        {Platform::Macos, protocol::WheelInput{0, 50}, protocol::WheelInput{0, 2}},
        {Platform::Windows, raw_175, protocol::KeyInput{Key::unknown(0x43560001), true}},
        {Platform::Macos, raw_175, std::nullopt},
        {Platform::Linux, raw_175, raw_175},
        {Platform::Linux, protocol::KeyInput{Key::unknown(0x43560002), true},
         protocol::KeyInput{Key::unknown(0x43560002), true}},
        {Platform::Windows, protocol::KeyInput{Key::unknown(0x43570010), true}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.received));
        set_platform(c.platform);
        record_of(*me).clear();
        ASSERT_TRUE(send(c.received));
        if (c.injected) EXPECT_EQ(injected(), std::vector<std::string>{json(*c.injected)});
        else EXPECT_TRUE(injected().empty());
    }
}

// The lock state travels as a release but sets the keyboard: it waits too.
TEST_F(ReceiversTest, WhilePausedOnlyReleasesAndCursorsPass) {
    set_platform(Platform::Linux);
    ASSERT_TRUE(send(protocol::KeyInput{Key(KeyName::ShiftLeft), true}));
    record_of(*me).clear();
    pause_sharing(me, true);

    const RemoteInput release = protocol::KeyInput{Key(KeyName::ShiftLeft), false};
    const RemoteInput lock_state = protocol::KeyInput{input::routing::lock_state_key({true, true}), false};
    for (RemoteInput input :
         {RemoteInput(protocol::KeyInput{Key(KeyName::KeyA), true}), RemoteInput(protocol::PointerInput{0.3, 0.3}),
          RemoteInput(protocol::WheelInput{0, 1}), lock_state, release})
        ASSERT_TRUE(send(input));
    EXPECT_EQ(injected(), std::vector<std::string>{json(release)});
    EXPECT_TRUE(me->receiving.held_input.with([](const HeldInputTable& t) { return t.empty(); }));

    DatagramPayload cursor{session, ++sequence, protocol::CursorEvent{"lease-1", 0.5, 0.25, true}};
    ASSERT_TRUE(accept_realtime(*me, member.public_key, "c1", cursor));
    auto events = record_of(*me).events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, core::kCursorEvent);
    EXPECT_EQ(events.back().payload, R"({"leaseId":"lease-1","x":0.5,"y":0.25,"visible":true})");
}

// Twenty screenshot requests in a moment press the shortcut once; the next
// one presses it again half a second after the last one that did.
TEST_F(ReceiversTest, TheScreenshotShortcutIsPressedAtMostTwiceASecond) {
    const RemoteInput screenshot = protocol::ScreenshotSelection{};
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(screenshot));
    EXPECT_EQ(injected().size(), 1u);
    advance(kScreenshotGap - 1ms);
    ASSERT_TRUE(send(screenshot));
    EXPECT_EQ(injected().size(), 1u);
    advance(1ms);
    ASSERT_TRUE(send(screenshot));
    ASSERT_TRUE(send(protocol::KeyInput{Key(KeyName::KeyA), true}));
    EXPECT_EQ(injected(), (std::vector{json(screenshot), json(screenshot), json(protocol::KeyInput{Key(KeyName::KeyA), true})}));
}

TEST_F(ReceiversTest, InputOfASenderThatPausedIsDroppedButItsReleasesPass) {
    ASSERT_TRUE(send(protocol::KeyInput{Key(KeyName::ShiftLeft), true}));
    record_of(*me).clear();
    me->note_authenticated_pause(member.identity.id, true);

    const RemoteInput release = protocol::KeyInput{Key(KeyName::ShiftLeft), false};
    for (RemoteInput input : {RemoteInput(protocol::KeyInput{Key(KeyName::KeyA), true}),
                              RemoteInput(protocol::PointerInput{0.3, 0.3}), release})
        ASSERT_TRUE(send(input));
    EXPECT_EQ(injected(), std::vector<std::string>{json(release)});
    EXPECT_FALSE(me->reclaim_input.load());
}

// A controller that keeps its channel alive presses Shift again just as the
// watch of what it holds, having found nothing held, is about to end: the
// press is watched all the same, and let go of once the controller has been
// silent for 800 ms.
TEST_F(ReceiversTest, APressMadeAsTheWatchEndsIsLetGoOfOnceTheControllerIsSilent) {
    ConnectionContext ctx;
    ctx.core = me;
    ctx.peer_key = member.public_key;
    ctx.device_id = member.identity.id;
    ctx.connection_id = "c1";
    // A real-time event as the message loop handles it.
    auto receive = [&](RemoteInput input) {
        detail::heard_from_controller(ctx);
        EXPECT_TRUE(send(std::move(input)));
        detail::watch_what_controller_holds(ctx);
    };
    const RemoteInput press = protocol::KeyInput{Key(KeyName::ShiftLeft), true};
    const RemoteInput release = protocol::KeyInput{Key(KeyName::ShiftLeft), false};
    detail::note_keep_alive(ctx);
    receive(press);
    ASSERT_TRUE(eventually([&] { return time->sleepers() == 1; })) << "nothing watches the first press";
    receive(release);
    ctx.watch->before_unwatching = [&] { receive(press); };
    advance(kControllerSilence);
    ASSERT_TRUE(eventually([&] { return time->sleepers() == 1; }))
        << "nothing watches the press made as the watch ended";
    record_of(*me).clear();
    advance(kControllerSilence - 1ms);
    EXPECT_TRUE(injected().empty());
    advance(1ms);
    EXPECT_TRUE(eventually([&] { return injected() == std::vector<std::string>{json(release)}; }));
}

TEST_F(ReceiversTest, FramesCountOnlyForTheLeaseThisComputerViews) {
    const std::string self = me->identity().id;
    auto set_lease = [&](std::string viewer) {
        me->runtime.with([&](core::RuntimeInternal& r) {
            r.video_lease = protocol::VideoLease{"lease-1", viewer, member.identity.id, "Member", true, true, 0, {}};
        });
    };
    const std::uint64_t now = me->clock.wall_ms();
    protocol::VideoFrame frame{"lease-1", member.identity.id, 1, now - 40, 64, 48, Bytes{1, 2, 3}};

    set_lease(other.identity.id);
    ASSERT_TRUE(accept_video_frame(*me, member.identity.id, frame));
    EXPECT_EQ(me->video_frames_received.load(), 0u);

    auto wrong = accept_video_frame(*me, other.identity.id, frame);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "video source did not match secure channel");

    set_lease(self);
    ASSERT_TRUE(accept_video_frame(*me, member.identity.id, frame));
    time->advance(std::chrono::milliseconds(100));
    frame.frame_id = 2;
    ASSERT_TRUE(accept_video_frame(*me, member.identity.id, frame));
    EXPECT_EQ(me->video_frames_received.load(), 2u);
    EXPECT_EQ(me->last_video_frame_at_ms.load(), now + 100);
    auto lease = me->runtime.with_read([](const core::RuntimeInternal& r) { return r.video_lease; });
    EXPECT_EQ(lease->latency_ms, 140u);
    EXPECT_DOUBLE_EQ(lease->fps, 10.0);
    auto events = record_of(*me).events();
    EXPECT_EQ(events.back().payload, R"({"leaseId":"lease-1","targetDeviceId":")" + member.identity.id +
                                         R"(","frameId":2,"capturedAtMs":)" + std::to_string(now - 40) +
                                         R"(,"width":64,"height":48,"jpegBase64":"AQID"})");
}

protocol::ClipboardBundle text_bundle(std::string origin, std::string id, std::uint64_t created) {
    protocol::ClipboardBundle b;
    b.id = std::move(id);
    b.origin_device_id = std::move(origin);
    b.created_at_ms = created;
    b.text = "text";
    return b;
}

TEST_F(ReceiversTest, AnOlderClipboardBundleNeverReplacesANewerOne) {
    auto bundle = [&](std::string id, std::uint64_t created) {
        return text_bundle(member.identity.id, std::move(id), created);
    };
    for (const auto& b : {bundle("new", 200), bundle("old", 100), bundle("same-time", 200), bundle("newer", 300)})
        ASSERT_TRUE(accept_clipboard(*me, b));
    EXPECT_EQ(calls(me, "clipboard::apply_remote"), (std::vector<std::string>{"new", "same-time", "newer"}));
    // Origins are ordered apart.
    auto elsewhere = bundle("other-origin", 50);
    elsewhere.origin_device_id = other.identity.id;
    ASSERT_TRUE(accept_clipboard(*me, elsewhere));
    EXPECT_EQ(calls(me, "clipboard::apply_remote").back(), "other-origin");
}

TEST_F(ReceiversTest, AnOlderClipboardBundleIsDroppedOnlyWhileANewerDeliveryCouldBeInFlight) {
    auto bundle = [&](std::string id, std::uint64_t created) {
        return text_bundle(member.identity.id, std::move(id), created);
    };
    ASSERT_TRUE(accept_clipboard(*me, bundle("newer", 5'000'000)));
    // The origin's clock stepped back by an hour: its copies are older than the one applied.
    time->advance(kClipboardOrderWindow - std::chrono::milliseconds(1));
    ASSERT_TRUE(accept_clipboard(*me, bundle("late-delivery", 4'000'000)));
    time->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(accept_clipboard(*me, bundle("after-the-step", 1'400'000)));
    ASSERT_TRUE(accept_clipboard(*me, bundle("next-copy", 1'400'100)));
    EXPECT_EQ(calls(me, "clipboard::apply_remote"), (std::vector<std::string>{"newer", "after-the-step", "next-copy"}));
}

// Only a bundle that reached the clipboard keeps older ones out.
TEST_F(ReceiversTest, AClipboardBundleThatWasNotWrittenKeepsNoOlderOneOut) {
    auto bundle = [&](std::string id, std::uint64_t created) {
        return text_bundle(member.identity.id, std::move(id), created);
    };
    fakes::clipboard_of(*me).fail_writes(true);
    ASSERT_TRUE(accept_clipboard(*me, bundle("not-written", 300)));
    fakes::clipboard_of(*me).fail_writes(false);
    ASSERT_TRUE(accept_clipboard(*me, bundle("older", 200)));
    ASSERT_TRUE(accept_clipboard(*me, bundle("oldest", 100)));
    EXPECT_EQ(calls(me, "clipboard::apply_remote"), (std::vector<std::string>{"not-written", "older"}));
}

TEST(VerifyIdentity, BothTheIdAndTheKeyTextMustBeTheProvedKeys) {
    const Computer a = computer(2), b = computer(3);
    EXPECT_TRUE(verify_identity(a.identity, a.public_key));
    DeviceIdentity wrong_id = a.identity, wrong_key = a.identity;
    wrong_id.id = b.identity.id;
    wrong_key.public_key = b.identity.public_key;
    for (const auto& identity : {wrong_id, wrong_key}) {
        auto refused = verify_identity(identity, a.public_key);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "device identity did not match secure channel");
    }
}

}  // namespace
}  // namespace corvane::network::testing
