// Input sharing over the fake desktop and a fake host: crossing edges and
// coming back, held keys across a change of route, the injection mark,
// screenshots, invalid routes, injection, the sender, the display watcher
// and the capture thread's errors. Time is the host's manual clock.

#include "base/tests/without_threads.hpp"
#include "input/sharing.hpp"
#include "input/tests/fake_host.hpp"
#include "input/tests/stderr_pipe.hpp"
#include "input/routing/keys.hpp"
#include "base/log.hpp"
#include "kestrin/fake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace corvane::input {
namespace {

using kestrin::Captured;
using kestrin::FakeBackend;
using protocol::Button;
using protocol::ButtonInput;
using protocol::ButtonName;
using protocol::Key;
using protocol::KeyInput;
using protocol::KeyName;
using protocol::PointerInput;
using protocol::RemoteInput;

LayoutNode node(std::string id, double x, double y) {
    return LayoutNode{std::move(id), x, y, 1, 1, {DisplayInfo{"1", "d", 0, 0, 1920, 1080, true}}};
}

Captured move(double x, double y, std::int64_t dx = 1, std::int64_t dy = 0) {
    return {{{}, kestrin::MouseMove{x, y}}, {true, dx, dy, false}};
}
Captured key(KeyName k, bool press, bool injected = false) {
    kestrin::EventType e = press ? kestrin::EventType(kestrin::KeyPress{Key(k)}) : kestrin::KeyRelease{Key(k)};
    return {{{}, e}, {false, 0, 0, injected}};
}
Captured button(ButtonName b, bool press) {
    kestrin::EventType e =
        press ? kestrin::EventType(kestrin::ButtonPress{Button(b)}) : kestrin::ButtonRelease{Button(b)};
    return {{{}, e}, {}};
}

bool is_pass(const kestrin::Verdict& v) { return std::holds_alternative<kestrin::Pass>(v); }
bool is_swallow(const kestrin::Verdict& v) { return std::holds_alternative<kestrin::Swallow>(v); }

class SharingTest : public ::testing::Test {
protected:
    SharingTest() {
        host.group_layout = {node("self", 0, 0), node("B", 1, 0)};
        host.members = {{"self", {Platform::Linux, "This computer"}}, {"B", {Platform::Macos, "Bee"}}};
        backend.set_monitors({{"1", "screen", 0, 0, 1920, 1080, true}});
        restart();
    }
    // Input sharing as it starts.
    void restart() {
        sharing.reset();
        sharing = std::make_unique<InputSharing>(host, backend, InputSharing::Options{Platform::Linux, [this](auto d) {
                                                                                          slept.push_back(d);
                                                                                          host.time->advance(d);
                                                                                      }});
        sharing->open_injection_queue();
        sharing->begin_capture_attempt();
        // A first local move sets the last pointer position.
        sharing->route_event(move(1000, 500));
    }

    // Crosses into B through this computer's right edge at height 500.
    void cross_to_b() {
        ASSERT_TRUE(is_swallow(sharing->route_event(move(1918, 500))));
        ASSERT_EQ(sharing->router_copy().target, "B");
    }

    std::vector<ForMember> drain_channels() {
        std::vector<ForMember> out;
        while (auto next = sharing->channels().try_next()) {
            if (auto* q = std::get_if<SenderChannels::FromQueue>(&*next)) out.push_back(q->item);
            if (auto* p = std::get_if<SenderChannels::FromPointer>(&*next)) out.push_back(p->item);
        }
        return out;
    }
    std::vector<RemoteInput> injected_inputs(const std::vector<InjectionWork>& work) {
        std::vector<RemoteInput> out;
        for (const auto& w : work)
            if (const auto* i = std::get_if<RemoteInput>(&w)) out.push_back(*i);
        return out;
    }
    std::vector<RouteTransition> transitions(const std::vector<InjectionWork>& work) {
        std::vector<RouteTransition> out;
        for (const auto& w : work)
            if (const auto* t = std::get_if<RouteTransition>(&w)) out.push_back(*t);
        return out;
    }

    testing::FakeHost host;
    FakeBackend backend;
    std::vector<std::chrono::milliseconds> slept;
    std::unique_ptr<InputSharing> sharing;
};

TEST_F(SharingTest, PointerCrossesTheJoinedEdgeAndComesBack) {
    // Short of the right band, inside it without a neighbour or moving
    // left, or up at the top where nothing joins, the pointer stays here.
    EXPECT_TRUE(is_pass(sharing->route_event(move(1917, 500))));
    host.group_layout = {node("self", 0, 0)};
    EXPECT_TRUE(is_pass(sharing->route_event(move(1919, 500))));
    host.group_layout = {node("self", 0, 0), node("B", 1, 0)};
    EXPECT_TRUE(is_pass(sharing->route_event(move(1918, 500, -1, 0))));
    EXPECT_TRUE(is_pass(sharing->route_event(move(1000, 0))));
    EXPECT_TRUE(is_pass(sharing->route_event(move(1000, 500))));
    sharing->drain_injection();

    cross_to_b();
    auto out = drain_channels();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].member, "B");
    const auto& p = std::get<PointerInput>(out[0].input);
    EXPECT_DOUBLE_EQ(p.x, 0.015);
    EXPECT_NEAR(p.y, 500.0 / 1079, 1e-9) << "row 500 of this desktop's 1080 is row 500 of B's";
    EXPECT_EQ(transitions(sharing->drain_injection()),
              (std::vector<RouteTransition>{{"B", Point{960, 540}, false, false}}));

    // Motion moves B's pointer pixel for pixel: a desktop's width takes it
    // to B's right edge, where nothing joins, and it stops there.
    EXPECT_TRUE(is_swallow(sharing->route_event(move(960, 540, 960, 0))));
    EXPECT_DOUBLE_EQ(std::get<PointerInput>(drain_channels().at(0).input).x, 0.515);
    EXPECT_TRUE(is_swallow(sharing->route_event(move(960, 540, 1920, 0))));
    EXPECT_DOUBLE_EQ(std::get<PointerInput>(drain_channels().at(0).input).x, 1.0);

    // Back past B's left edge: home at the right edge of this desktop.
    auto v = sharing->route_event(move(960, 540, -1921, 0));
    auto* at = std::get_if<kestrin::MoveTo>(&v);
    ASSERT_TRUE(at);
    EXPECT_DOUBLE_EQ(at->x, 0.985 * 1919);
    EXPECT_EQ(sharing->router_copy().target, "self");
    EXPECT_EQ(transitions(sharing->drain_injection()),
              (std::vector<RouteTransition>{{"self", std::nullopt, true, false}}));
    EXPECT_TRUE(drain_channels().empty());
}

TEST_F(SharingTest, HeldKeysMoveWithTheRouteAndRemoteKeysAreTranslated) {
    EXPECT_TRUE(is_pass(sharing->route_event(key(KeyName::ShiftLeft, true))));
    EXPECT_TRUE(is_pass(sharing->route_event(key(KeyName::CapsLock, true))));
    sharing->drain_injection();
    cross_to_b();
    // Released here newest first; only Shift is pressed again on B.
    EXPECT_EQ(
        injected_inputs(sharing->drain_injection()),
        (std::vector<RemoteInput>{KeyInput{Key(KeyName::CapsLock), false}, KeyInput{Key(KeyName::ShiftLeft), false}}));
    auto out = drain_channels();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<PointerInput>(out[0].input)) << "the entry point comes first";
    EXPECT_EQ(out[1], (ForMember{"B", KeyInput{Key(KeyName::ShiftLeft), true}}));

    // Control goes to a macOS member as Command; Function never goes.
    EXPECT_TRUE(is_swallow(sharing->route_event(key(KeyName::ControlLeft, true))));
    EXPECT_TRUE(is_swallow(sharing->route_event(key(KeyName::Function, true))));
    EXPECT_TRUE(is_swallow(sharing->route_event(button(ButtonName::Left, true))));
    EXPECT_EQ(drain_channels(), (std::vector<ForMember>{{"B", KeyInput{Key(KeyName::MetaLeft), true}},
                                                        {"B", ButtonInput{Button(ButtonName::Left), true}}}));
}

TEST_F(SharingTest, ScreenshotKeyBecomesTheMembersShortcutAndIsNotTyped) {
    auto trace = std::filesystem::temp_directory_path() / "corvane-input-trace-test";
    std::filesystem::remove(trace);
    setenv("CORVANE_QA_SCREENSHOT_TRACE", trace.c_str(), 1);
    cross_to_b();
    drain_channels();
    EXPECT_TRUE(is_swallow(sharing->route_event(key(KeyName::PrintScreen, true))));
    EXPECT_TRUE(is_swallow(sharing->route_event(key(KeyName::PrintScreen, false))));
    EXPECT_EQ(drain_channels(), (std::vector<ForMember>{{"B", protocol::ScreenshotSelection{}}}));
    struct stat st {};
    ASSERT_EQ(stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(trace);
    std::string line;
    std::getline(in, line);
    EXPECT_THAT(line, ::testing::EndsWith(" forwarded native screenshot selection shortcut to B"));

    // A planted link is not followed.
    auto target = std::filesystem::temp_directory_path() / "corvane-input-trace-target";
    std::ofstream(target) << "";
    std::filesystem::remove(trace);
    std::filesystem::create_symlink(target, trace);
    sharing->route_event(key(KeyName::PrintScreen, true));
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
    std::filesystem::remove(trace);
    std::filesystem::remove(target);
    unsetenv("CORVANE_QA_SCREENSHOT_TRACE");
}

TEST_F(SharingTest, OwnEventsPassByTheMarkAloneAndTheirReleasesToo) {
    // An injected press passes; its release passes even after the route
    // went to B, so B never gets a release it had no press for and nothing
    // stays held here.
    EXPECT_TRUE(is_pass(sharing->route_event(key(KeyName::KeyA, true, /*injected=*/true))));
    cross_to_b();
    drain_channels();
    EXPECT_TRUE(is_pass(sharing->route_event(key(KeyName::KeyA, false))));
    EXPECT_TRUE(drain_channels().empty());
    EXPECT_TRUE(sharing->router_copy().held.empty());

    // A physical key within the echo window of an injected key is still
    // physical: it is forwarded, and so is its release.
    host.echo.key.store(host.clock().wall_ms() + 12);
    host.echo.pointer.store(host.clock().wall_ms() + 12);
    EXPECT_TRUE(is_swallow(sharing->route_event(key(KeyName::KeyS, true))));
    EXPECT_TRUE(is_swallow(sharing->route_event(key(KeyName::KeyS, false))));
    EXPECT_EQ(drain_channels(), (std::vector<ForMember>{{"B", KeyInput{Key(KeyName::KeyS), true}},
                                                        {"B", KeyInput{Key(KeyName::KeyS), false}}}));
}

// A fast flick across the edge: the moves right after the crossing are the
// device's, since this desktop's warp makes no motion of its own, and every
// one of them moves the pointer on B (a 1 kHz mouse at 4,000 px/s).
TEST_F(SharingTest, NoMotionRightAfterACrossingIsLost) {
    cross_to_b();
    const double entered = sharing->router_copy().position.x;
    for (const auto& work : sharing->drain_injection()) sharing->apply(work);  // the warp to the centre
    ASSERT_GT(host.echo.pointer.load(), host.clock().wall_ms());
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(is_swallow(sharing->route_event(move(960, 540, 5, 0)))) << i;
        host.time->advance(std::chrono::milliseconds(1));
    }
    EXPECT_DOUBLE_EQ((sharing->router_copy().position.x - entered) * 1920, 100.0);
}

// Taking turns: a member's injections here and this computer's own keys
// and buttons for B, across changes of route. Whatever the order, B gets a
// release for every press it got, and nothing stays held here.
TEST_F(SharingTest, TakingTurnsLeavesNothingHeldOnEitherSide) {
    struct Step {
        enum { Injected, Physical, ToB, Home } kind;
        HeldInput input = Key(KeyName::KeyA);
        bool down = true;
    };
    const Key a(KeyName::KeyA);
    const Button left(ButtonName::Left);
    // A member's injection here, and this computer's own keyboard and mouse.
    auto inj = [](HeldInput h, bool down) { return Step{Step::Injected, h, down}; };
    auto own = [](HeldInput h, bool down) { return Step{Step::Physical, h, down}; };
    const Step cross{Step::ToB}, home{Step::Home};
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<RemoteInput> sent_to_b;
        // Keys and buttons posted here, where the case says.
        std::optional<std::vector<RemoteInput>> posted_here = std::nullopt;
    } cases[] = {
        {"a member typed A here, then this computer types A on B",
         {inj(a, true), inj(a, false), cross, own(a, true), own(a, false)},
         {KeyInput{a, true}, KeyInput{a, false}}},
        {"a member clicked here, then this computer clicks on B",
         {inj(left, true), inj(left, false), cross, own(left, true), own(left, false)},
         {ButtonInput{left, true}, ButtonInput{left, false}}},
        {"A held here while a member typed A, then carried to B",
         {own(a, true), inj(a, true), inj(a, false), cross, own(a, false)},
         {KeyInput{a, true}, KeyInput{a, false}}},
        {"A held on B, carried home: its press here is this computer's own, its release stays here",
         {cross, own(a, true), home, inj(a, true), own(a, false), cross, own(a, true), own(a, false)},
         {KeyInput{a, true}, KeyInput{a, false}, KeyInput{a, true}, KeyInput{a, false}},
         std::vector<RemoteInput>{KeyInput{a, true}}},
        {"A carried home and let go before its press here is read: that press lands last and is let go too",
         {cross, own(a, true), home, own(a, false), inj(a, true), inj(a, false), cross, own(a, true), own(a, false)},
         {KeyInput{a, true}, KeyInput{a, false}, KeyInput{a, true}, KeyInput{a, false}},
         std::vector<RemoteInput>{KeyInput{a, true}, KeyInput{a, false}}},
        {"a member's press still down when this computer takes B: its release passes here",
         {inj(a, true), cross, own(a, false), own(a, true), own(a, false)},
         {KeyInput{a, true}, KeyInput{a, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        std::vector<RemoteInput> posted_here;
        auto keep_posted = [&] {
            for (const auto& i : injected_inputs(sharing->drain_injection()))
                if (!std::holds_alternative<PointerInput>(i)) posted_here.push_back(i);
        };
        for (const auto& step : c.steps) {
            switch (step.kind) {
                case Step::ToB:
                    sharing->route_event(move(1000, 500));
                    cross_to_b();
                    break;
                case Step::Home:
                    sharing->route_event(move(960, 540, -1920, 0));
                    ASSERT_EQ(sharing->router_copy().target, "self");
                    break;
                default: {
                    kestrin::EventType e;
                    if (const auto* k = std::get_if<Key>(&step.input))
                        e = step.down ? kestrin::EventType(kestrin::KeyPress{*k}) : kestrin::KeyRelease{*k};
                    else
                        e = step.down ? kestrin::EventType(kestrin::ButtonPress{std::get<Button>(step.input)})
                                      : kestrin::ButtonRelease{std::get<Button>(step.input)};
                    sharing->route_event({{{}, e}, {false, 0, 0, step.kind == Step::Injected}});
                }
            }
            keep_posted();
        }
        std::vector<RemoteInput> to_b;
        for (const auto& m : drain_channels())
            if (!std::holds_alternative<PointerInput>(m.input)) to_b.push_back(m.input);
        EXPECT_EQ(to_b, c.sent_to_b);
        if (c.posted_here) {
            EXPECT_EQ(posted_here, *c.posted_here);
        }
        EXPECT_TRUE(sharing->router_copy().held.empty());
    }
}

// Pushed against an edge where no neighbour was reachable, the pointer
// crosses once the neighbour is there, though it can move no further.
TEST_F(SharingTest, APointerHeldAgainstTheEdgeCrossesOnceTheNeighbourIsThere) {
    host.unreachable = {"B"};
    EXPECT_TRUE(is_pass(sharing->route_event(move(1919, 500, 5, 0))));
    EXPECT_TRUE(is_pass(sharing->route_event(move(1919, 500, 5, 0))));
    host.unreachable.clear();
    // Held there but moving away, or along the edge: it stays.
    EXPECT_TRUE(is_pass(sharing->route_event(move(1919, 500, -1, 0))));
    EXPECT_TRUE(is_pass(sharing->route_event(move(1919, 510, 0, 10))));
    EXPECT_TRUE(is_swallow(sharing->route_event(move(1919, 510, 5, 0))));
    EXPECT_EQ(sharing->router_copy().target, "B");
}

// Where the desktop lets nothing be posted, received input is dropped and
// the error says why, once, until posting works again.
TEST_F(SharingTest, InjectionWhereNothingCanBePostedIsDroppedAndSaysWhy) {
    backend.block_injection(true);
    sharing->apply(RemoteInput{KeyInput{Key(KeyName::KeyA), true}});
    sharing->apply(RemoteInput{PointerInput{0.5, 0.5}});
    EXPECT_TRUE(backend.posted().empty());
    EXPECT_EQ(host.errors_set,
              std::vector<std::string>{"Remote input injection is blocked: this X server does not offer the XTEST "
                                       "extension"});
    backend.block_injection(false);
    sharing->apply(RemoteInput{KeyInput{Key(KeyName::KeyA), false}});
    EXPECT_EQ(backend.posted().size(), 1u);
    backend.block_injection(true);
    sharing->apply(RemoteInput{KeyInput{Key(KeyName::KeyA), true}});
    EXPECT_EQ(host.errors_set.size(), 2u);
}

TEST_F(SharingTest, InputReturnsWhenTheRouteBecomesInvalid) {
    struct Case {
        const char* what;
        std::function<void(testing::FakeHost&)> change;
        bool warps;
    };
    const Case cases[] = {
        {"input turned off", [](auto& h) { h.app_settings.input_enabled = false; }, false},
        {"sharing paused here", [](auto& h) { h.app_settings.sharing_paused = true; }, false},
        {"permissions lost here", [](auto& h) { h.is_ready = false; }, false},
        {"no group", [](auto& h) { h.grouped = false; }, false},
        {"the member paused", [](auto& h) { h.paused.insert("B"); }, false},
        {"the member is unreachable", [](auto& h) { h.unreachable.insert("B"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.app_settings = {};
        host.is_ready = true;
        host.grouped = true;
        host.paused.clear();
        host.unreachable.clear();
        sharing->reset_router();
        sharing->route_event(move(1000, 500));
        sharing->route_event(key(KeyName::ShiftLeft, true));
        cross_to_b();
        drain_channels();
        sharing->drain_injection();
        c.change(host);
        EXPECT_TRUE(is_pass(sharing->route_event(Captured{{{}, kestrin::Wheel{0, 1}}, {}})));
        EXPECT_EQ(sharing->router_copy().target, "self");
        auto work = sharing->drain_injection();
        ASSERT_FALSE(transitions(work).empty());
        EXPECT_EQ(transitions(work)[0].cursor_visible, true);
        EXPECT_EQ(transitions(work)[0].warp.has_value(), c.warps);
        // B releases Shift; this computer presses it again.
        auto out = drain_channels();
        EXPECT_EQ(out, (std::vector<ForMember>{{"B", KeyInput{Key(KeyName::ShiftLeft), false}}}));
        EXPECT_THAT(injected_inputs(work), ::testing::Contains(RemoteInput(KeyInput{Key(KeyName::ShiftLeft), true})));
        sharing->route_event(key(KeyName::ShiftLeft, false));
    }
}

// The event that finds the route invalid is the user letting go of Shift:
// B gets the release, and nothing presses Shift here after it was let go.
TEST_F(SharingTest, AReleaseThatFindsTheRouteInvalidIsNotPressedAgainHere) {
    sharing->route_event(key(KeyName::ShiftLeft, true));
    cross_to_b();
    drain_channels();
    sharing->drain_injection();
    host.paused.insert("B");
    EXPECT_TRUE(is_pass(sharing->route_event(key(KeyName::ShiftLeft, false))));
    EXPECT_EQ(sharing->router_copy().target, "self");
    EXPECT_EQ(drain_channels(), (std::vector<ForMember>{{"B", KeyInput{Key(KeyName::ShiftLeft), false}}}));
    EXPECT_THAT(injected_inputs(sharing->drain_injection()),
                ::testing::Not(::testing::Contains(RemoteInput(KeyInput{Key(KeyName::ShiftLeft), true}))))
        << "Shift was pressed here after the user let go of it";
}

TEST_F(SharingTest, LocalPointerAfterAControllingMemberTakesTheComputerBack) {
    host.pointer_seen = true;
    EXPECT_TRUE(is_swallow(sharing->route_event(move(1001, 500))));
    EXPECT_FALSE(host.pointer_seen);
    EXPECT_EQ(transitions(sharing->drain_injection()),
              (std::vector<RouteTransition>{{"self", Point{960, 540}, true, false}}));
    EXPECT_TRUE(is_pass(sharing->route_event(move(1002, 500))));
}

TEST_F(SharingTest, InjectionPostsEventsAndReportsOnlyRealFailures) {
    struct Case {
        RemoteInput input;
        std::vector<kestrin::EventType> posted;
    };
    const Case cases[] = {
        {PointerInput{1.2, -0.5}, {kestrin::MouseMove{1919, 0}}},
        {PointerInput{0.5, 0.5}, {kestrin::MouseMove{959.5, 539.5}}},
        {ButtonInput{Button(ButtonName::Middle), true}, {kestrin::ButtonPress{Button(ButtonName::Middle)}}},
        {ButtonInput{Button::unknown(8), true}, {}},
        {protocol::WheelInput{0, -2}, {kestrin::Wheel{0, -2}}},
        {protocol::ScreenshotSelection{},
         {kestrin::KeyPress{Key(KeyName::ControlLeft)}, kestrin::KeyPress{Key(KeyName::ShiftLeft)},
          kestrin::KeyPress{Key(KeyName::PrintScreen)}, kestrin::KeyRelease{Key(KeyName::PrintScreen)},
          kestrin::KeyRelease{Key(KeyName::ShiftLeft)}, kestrin::KeyRelease{Key(KeyName::ControlLeft)}}},
    };
    for (const auto& c : cases) {
        backend.clear_actions();
        sharing->apply(c.input);
        EXPECT_EQ(backend.posted(), c.posted);
    }
    EXPECT_FALSE(host.error) << "a button this desktop cannot post is no failure: " << *host.error;
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>(6, std::chrono::milliseconds(12)));
    EXPECT_EQ(host.injected, 2u);
    EXPECT_GT(host.echo.key.load(), 0u);

    backend.fail_posting(true);
    sharing->apply(RemoteInput(KeyInput{Key(KeyName::KeyA), true}));
    EXPECT_EQ(host.error, "Remote input injection was rejected: SimulateError");
}

TEST_F(SharingTest, TransitionsMoveHideAndHoldTheCursorAndFollowTheView) {
    host.app_settings.remote_view_enabled = true;
    host.lease = protocol::VideoLease{"L", "self", "B", "Bee", true, false, 0, std::nullopt};
    sharing->apply(RouteTransition{"B", Point{960, 540}, false, true});
    // The hold is capture's, taken as it routed to B.
    EXPECT_EQ(backend.actions(),
              (std::vector<FakeBackend::Action>{FakeBackend::Warp{960, 540}, FakeBackend::CursorVisible{false}}));
    EXPECT_EQ(host.echo.pointer.load(), host.clock().wall_ms() + 12);
    EXPECT_EQ(host.proposals, std::vector<std::string>{"B"});
    EXPECT_TRUE(host.revocations.empty());

    // A member over the relay without Internet video gets no proposal.
    host.over_relay.insert("B");
    sharing->apply(RouteTransition{"B", Point{960, 540}, false, true});
    EXPECT_EQ(host.proposals.size(), 1u);

    backend.clear_actions();
    sharing->apply(RouteTransition{"self", std::nullopt, true, false});
    EXPECT_EQ(backend.actions(),
              (std::vector<FakeBackend::Action>{FakeBackend::CursorVisible{true}, FakeBackend::Exclusive{false}}));
    EXPECT_EQ(host.routes, (std::vector<std::string>{"B", "B", "self"}));
    EXPECT_EQ(host.revocations, std::vector<std::string>{"Input returned to the viewing computer"});
}

TEST_F(SharingTest, SenderSendsKeysBeforeTheNewestPointerAndReclaimsOnFailure) {
    sharing->route_event(key(KeyName::ShiftLeft, true));
    sharing->route_event(key(KeyName::CapsLock, true));
    sharing->route_event(button(ButtonName::Left, true));
    cross_to_b();
    drain_channels();
    sharing->drain_injection();
    sharing->route_event(move(960, 540, 10, 0));
    sharing->route_event(key(KeyName::KeyA, true));
    sharing->route_event(move(960, 540, 10, 0));
    sharing->route_event(move(960, 540, 10, 0));
    while (auto next = sharing->channels().try_next()) sharing->send_next(*next);
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[0].event, protocol::DatagramEvent(protocol::InputEvent{KeyInput{Key(KeyName::KeyA), true}}));
    const auto& last = std::get<PointerInput>(std::get<protocol::InputEvent>(host.sent[1].event).value);
    EXPECT_NEAR(last.x, 0.015 + 3 * 10.0 / 1920, 1e-12);

    host.failing.insert("B");
    sharing->route_event(key(KeyName::KeyB, true));
    sharing->send_next(*sharing->channels().try_next());
    EXPECT_EQ(host.error, "Input returned to this computer: Bee could not be reached (could not connect)");
    auto work = sharing->drain_injection();
    EXPECT_EQ(
        injected_inputs(work),
        (std::vector<RemoteInput>{KeyInput{Key(KeyName::ShiftLeft), true}, ButtonInput{Button(ButtonName::Left), true},
                                  KeyInput{Key(KeyName::KeyA), true}, KeyInput{Key(KeyName::KeyB), true}}));
    EXPECT_EQ(transitions(work), (std::vector<RouteTransition>{{"self", Point{960, 540}, true, false}}));

    // A failure for a member that is no longer the target changes nothing;
    // the next good send clears the message.
    host.failing.clear();
    host.failing.insert("C");
    sharing->channels().push({"C", KeyInput{Key(KeyName::KeyC), true}});
    sharing->send_next(*sharing->channels().try_next());
    EXPECT_TRUE(sharing->drain_injection().empty());
    sharing->channels().push({"B", KeyInput{Key(KeyName::KeyC), false}});
    sharing->send_next(*sharing->channels().try_next());
    EXPECT_FALSE(host.error);
}

// The member that has input is asked whether it still answers, whether or
// not the user moves: once it has gone silent input comes home with the
// reason the page shows, and what the user still holds is pressed here.
// While input is home nobody is asked.
TEST_F(SharingTest, AMemberThatStopsAnsweringSendsInputHome) {
    EXPECT_FALSE(sharing->keep_alive_once());
    EXPECT_TRUE(host.kept_alive.empty());
    sharing->route_event(key(KeyName::ShiftLeft, true));
    cross_to_b();
    sharing->drain_injection();
    EXPECT_TRUE(sharing->keep_alive_once());
    EXPECT_EQ(sharing->router_copy().target, "B");

    host.silent.insert("B");
    EXPECT_TRUE(sharing->keep_alive_once());
    EXPECT_EQ(host.kept_alive, (std::vector<std::string>{"B", "B"}));
    EXPECT_EQ(sharing->router_copy().target, "self");
    EXPECT_EQ(host.error, "Input returned to this computer: Bee could not be reached (no answer for 800 ms)");
    auto work = sharing->drain_injection();
    EXPECT_EQ(injected_inputs(work), (std::vector<RemoteInput>{KeyInput{Key(KeyName::ShiftLeft), true}}));
    EXPECT_EQ(transitions(work), (std::vector<RouteTransition>{{"self", Point{960, 540}, true, false}}));
    EXPECT_FALSE(sharing->keep_alive_once());
}

// B's monitors change while input is on it (a monitor taken away, one
// added, a resolution changed): the pointer keeps its pixel, or goes to the
// nearest one left, and goes on moving pixel for pixel on what B has now.
TEST_F(SharingTest, ThePointerFollowsTheMembersDisplaysWhenTheyChange) {
    auto monitor = [](std::string id, std::int32_t col, std::int32_t x, std::uint32_t w, std::uint32_t h) {
        return DisplayInfo{std::move(id), "m", col, 0, w, h, col == 0, x, 0};
    };
    const std::vector<DisplayInfo> two = {monitor("1", 0, 0, 1280, 800), monitor("2", 1, 1280, 1280, 800)};
    auto b_has = [&](std::vector<DisplayInfo> displays) {
        host.group_layout = {node("self", 0, 0),
                             LayoutNode{"B", 1, 0, double(displays.size()), 1, std::move(displays)}};
    };
    // B's pointer in B's pixels, after a move of (dx, 0) of this computer's.
    auto moved_by = [&](std::int64_t dx, double width, double height) {
        drain_channels();
        sharing->route_event(move(960, 540, dx, 0));
        const auto out = drain_channels();
        EXPECT_FALSE(out.empty());
        const auto& p = std::get<PointerInput>(out.back().input);
        return Point{std::round(p.x * (width - 1)), std::round(p.y * (height - 1))};
    };
    b_has(two);
    cross_to_b();
    moved_by(1500 - 19, 2560, 800);
    EXPECT_EQ(moved_by(0, 2560, 800).x, 1500);

    struct Step {
        const char* what;
        std::vector<DisplayInfo> displays;
        double width, height;  // B's desktop
        double x_after;        // after the change
    } steps[] = {
        {"the right monitor taken away", {monitor("1", 0, 0, 1280, 800)}, 1280, 800, 1279},
        {"a monitor added on the right", two, 2560, 800, 1279},
        {"the left one at a higher resolution", {monitor("1", 0, 0, 1920, 1080), monitor("2", 1, 1920, 1280, 800)},
         3200, 1080, 1279},
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.what);
        b_has(step.displays);
        ASSERT_TRUE(sharing->keep_alive_once());
        EXPECT_EQ(moved_by(0, step.width, step.height).x, step.x_after) << "the pointer jumped";
        EXPECT_EQ(moved_by(-200, step.width, step.height).x, step.x_after - 200) << "not pixel for pixel";
        moved_by(200, step.width, step.height);
    }
}

std::vector<protocol::Key> keys_sent(const testing::FakeHost& host) {
    std::vector<protocol::Key> out;
    for (const auto& s : host.sent)
        if (const auto* k = std::get_if<KeyInput>(&std::get<protocol::InputEvent>(s.event).value))
            if (k->down) out.push_back(k->key);
    return out;
}

TEST_F(SharingTest, EventsGoAtOnceWhenTheyCanAndTheSenderTakesTheRestInOrder) {
    cross_to_b();
    drain_channels();
    sharing->drain_injection();
    sharing->route_event(key(KeyName::KeyA, true));
    sharing->send_queued_now();
    EXPECT_EQ(host.taken_now, 1);
    EXPECT_TRUE(drain_channels().empty());

    // What cannot go at once stays first in line for the sender.
    host.refuse_now_every = 1;
    sharing->route_event(key(KeyName::KeyB, true));
    sharing->route_event(key(KeyName::KeyC, true));
    sharing->route_event(move(960, 540, 10, 0));
    sharing->send_queued_now();
    sharing->route_event(key(KeyName::KeyD, true));
    while (auto next = sharing->channels().try_next()) sharing->send_next(*next);
    EXPECT_EQ(host.taken_now, 1);
    EXPECT_EQ(keys_sent(host), (std::vector<protocol::Key>{Key(KeyName::KeyA), Key(KeyName::KeyB), Key(KeyName::KeyC),
                                                           Key(KeyName::KeyD)}));
    EXPECT_TRUE(std::holds_alternative<PointerInput>(std::get<protocol::InputEvent>(host.sent.back().event).value));

    // A send at once that fails brings input home as the sender's would.
    host.refuse_now_every = 0;
    host.failing.insert("B");
    sharing->route_event(key(KeyName::KeyE, true));
    sharing->send_queued_now();
    EXPECT_EQ(host.error, "Input returned to this computer: Bee could not be reached (could not connect)");
    EXPECT_EQ(sharing->router_copy().target, "self");
}

TEST(SenderChannels, WhatIsPutBackComesFirstAndANewerPointerOrCursorStays) {
    SenderChannels c;
    auto item = [](const SenderChannels::Next& n) -> std::optional<ForMember> {
        if (const auto* q = std::get_if<SenderChannels::FromQueue>(&n)) return q->item;
        if (const auto* p = std::get_if<SenderChannels::FromPointer>(&n)) return p->item;
        return std::nullopt;
    };
    const ForMember a{"B", KeyInput{Key(KeyName::KeyA), true}}, b{"B", KeyInput{Key(KeyName::KeyB), true}};
    const ForMember p1{"B", PointerInput{0.1, 0}}, p2{"B", PointerInput{0.2, 0}};
    c.push(a);
    c.push(b);
    c.set_pointer(p1);
    c.put_back(*c.try_next());
    EXPECT_EQ(item(*c.try_next()), a);
    EXPECT_EQ(item(*c.try_next()), b);
    auto older = *c.try_next();
    c.set_pointer(p2);
    c.put_back(std::move(older));
    EXPECT_EQ(item(*c.try_next()), p2);
    c.put_back(SenderChannels::FromPointer{p1});
    EXPECT_EQ(item(*c.try_next()), p1) << "a pointer put back into an empty slot is sent";

    c.set_cursor(protocol::CursorEvent{"L", 0.1, 0.1, true});
    auto cursor = *c.try_next();
    c.set_cursor(protocol::CursorEvent{"L", 0.2, 0.2, true});
    c.put_back(std::move(cursor));
    EXPECT_DOUBLE_EQ(std::get<SenderChannels::FromCursor>(*c.try_next()).cursor.x, 0.2);
    EXPECT_FALSE(c.try_next());

    c.close();
    c.put_back(SenderChannels::FromQueue{a});
    EXPECT_TRUE(std::holds_alternative<SenderChannels::Closed>(*c.try_next()));
}

TEST_F(SharingTest, DisplayWatcherFollowsTheDesktopAndLostPermissions) {
    // Local: the pointer is kept inside a shrinking desktop.
    backend.set_monitors({{"1", "a", 0, 0, 1920, 1080, true}, {"2", "b", 1920, 0, 1920, 1080, false}});
    sharing->watch_displays_once();
    sharing->route_event(move(2500, 500));
    backend.set_monitors({{"1", "a", 0, 0, 1920, 1080, true}});
    sharing->watch_displays_once();
    auto r = sharing->router_copy();
    EXPECT_EQ(r.last_pointer, (Point{1919, 500}));
    EXPECT_NEAR(r.position.x, 1919.0 / 1920, 1e-12);

    // Remote: a monitor added on this computer brings input home.
    sharing->route_event(move(1000, 500));
    sharing->route_event(key(KeyName::ShiftLeft, true));
    cross_to_b();
    drain_channels();
    sharing->drain_injection();
    backend.set_monitors({{"1", "a", 0, 0, 1920, 1080, true}, {"2", "b", 0, 1080, 1920, 1080, false}});
    sharing->watch_displays_once();
    EXPECT_EQ(sharing->router_copy().target, "self");
    EXPECT_EQ(transitions(sharing->drain_injection()),
              (std::vector<RouteTransition>{{"self", Point{960, 1080}, true, false}}));
    EXPECT_EQ(drain_channels(), (std::vector<ForMember>{{"B", KeyInput{Key(KeyName::ShiftLeft), false}}}));

    // Permissions lost while B is controlled: B releases everything held.
    sharing->route_event(move(1000, 500));
    sharing->route_event(key(KeyName::KeyQ, true));
    cross_to_b();
    drain_channels();
    sharing->drain_injection();
    host.is_ready = false;
    sharing->watch_displays_once();
    EXPECT_EQ(drain_channels(), (std::vector<ForMember>{{"B", KeyInput{Key(KeyName::KeyQ), false}},
                                                        {"B", KeyInput{Key(KeyName::ShiftLeft), false}}}));
    EXPECT_TRUE(sharing->router_copy().held.empty());
    EXPECT_EQ(sharing->router_copy().target, "self");
}

TEST_F(SharingTest, CaptureFailuresAreReportedOnceAndReturnInputHome) {
    using kestrin::GrabError;
    using kestrin::GrabErrorKind;
    sharing->route_event(key(KeyName::ShiftLeft, true));
    cross_to_b();
    drain_channels();
    sharing->drain_injection();
    // A refused hold while input is at B: home, shown, B releases Shift.
    sharing->note_capture_result(GrabError{GrabErrorKind::MouseHookError, 1});
    EXPECT_EQ(host.error, "Keyboard and mouse sharing could not start: MouseHookError(1)");
    EXPECT_EQ(sharing->router_copy().target, "self");
    EXPECT_EQ(transitions(sharing->drain_injection()),
              (std::vector<RouteTransition>{{"self", Point{960, 540}, true, false}}));
    EXPECT_EQ(drain_channels(), (std::vector<ForMember>{{"B", KeyInput{Key(KeyName::ShiftLeft), false}}}));
    EXPECT_FALSE(backend.exclusive());

    sharing->note_capture_result(GrabError{GrabErrorKind::MouseHookError, 1});
    EXPECT_EQ(host.errors_set.size(), 1u) << "the same text is reported once";
    // Events flow: the message goes, and the same failure later stays quiet.
    sharing->begin_capture_attempt();
    sharing->route_event(move(1000, 500));
    EXPECT_FALSE(host.error);
    sharing->note_capture_result(GrabError{GrabErrorKind::MouseHookError, 1});
    EXPECT_FALSE(host.error);
    sharing->note_capture_result(GrabError{GrabErrorKind::IoError});
    EXPECT_EQ(host.error, "Keyboard and mouse sharing could not start: IoError");
}

// Desk faults at the moment of crossing and after it.

Captured with(Captured c, void (*mark)(kestrin::EventMetadata&)) {
    mark(c.meta);
    return c;
}

// B holds a 1280x720 monitor left of a 1280x1440 one, tops aligned. The
// pointer enters the short one at its own share of A's edge, moves by B's
// pixels and never leaves B's monitors.
TEST_F(SharingTest, APointerEntersTheMonitorAtTheEdgeAndStaysOnTheMembersMonitors) {
    host.group_layout = {node("self", 0, 0),
                         LayoutNode{"B", 1, 0, 2, 1,
                                    {DisplayInfo{"1", "short", 0, 0, 1280, 720, false},
                                     DisplayInfo{"2", "tall", 1, 0, 1280, 1440, true}}}};
    auto b_pixels = [&] {
        const auto out = drain_channels();
        EXPECT_FALSE(out.empty());
        const auto& p = std::get<PointerInput>(out.back().input);
        return Point{p.x * 2559, p.y * 1439};
    };
    for (const double share : {0.25, 0.5, 0.9}) {
        SCOPED_TRACE(share);
        sharing->route_event(move(1000, share * 1080));
        ASSERT_TRUE(is_swallow(sharing->route_event(move(1918, share * 1080))));
        const Point entry = b_pixels();
        EXPECT_NEAR(entry.y, share * 720, 2) << "not at that share of the short monitor";
        EXPECT_LT(entry.x, 1280);
        // Down the short monitor: it stops at its last row.
        sharing->route_event(move(960, 540, 0, 2000));
        EXPECT_NEAR(b_pixels().y, 720 * 1439.0 / 1440, 1) << "the pointer left B's monitors";
        // 100 of this computer's pixels move it 100 of B's.
        sharing->route_event(move(960, 540, 100, -100));
        const Point moved = b_pixels();
        EXPECT_NEAR(moved.y, 620, 1.5);
        sharing->route_event(move(960, 540, -2000, 0));
        ASSERT_EQ(sharing->router_copy().target, "self");
        sharing->drain_injection();
    }
}

// This computer has a 1280x720 monitor left of a 1280x1440 one, tops
// aligned, and B stands below the short one: the server stops the pointer
// at the short monitor's last row, far above the desktop's bottom, and the
// pointer crosses there, into B at its own share of that monitor's width,
// and comes back onto the short monitor.
TEST_F(SharingTest, ThePointerLeavesAtAMonitorsOwnOuterEdge) {
    backend.set_monitors({{"1", "short", 0, 0, 1280, 720, false}, {"2", "tall", 1280, 0, 1280, 1440, true}});
    sharing->watch_displays_once();
    host.group_layout = {LayoutNode{"self", 0, 0, 2, 1,
                                    {DisplayInfo{"2", "tall", 0, 0, 1280, 1440, true},
                                     DisplayInfo{"1", "short", -1, 0, 1280, 720, false}}},
                         node("B", 0, 1)};
    sharing->route_event(move(640, 600, 0, 1));
    sharing->drain_injection();
    drain_channels();
    // Below the tall one nothing joins.
    EXPECT_TRUE(is_pass(sharing->route_event(move(1900, 1439, 0, 5))));
    ASSERT_TRUE(is_swallow(sharing->route_event(move(320, 719, 0, 5)))) << "the pointer stayed above B";
    EXPECT_EQ(sharing->router_copy().target, "B");
    const auto entered = std::get<PointerInput>(drain_channels().at(0).input);
    EXPECT_NEAR(entered.x, 320.0 / 1279, 1e-9);
    EXPECT_DOUBLE_EQ(entered.y, 0.015);

    auto v = sharing->route_event(move(1280, 720, 0, -100));
    const auto* at = std::get_if<kestrin::MoveTo>(&v);
    ASSERT_TRUE(at) << "input did not come home";
    EXPECT_NEAR(at->x, 320, 1);
    EXPECT_NEAR(at->y, 0.985 * 719, 1) << "home below the short monitor";
}

// A receiver keeps the pointer it is given on its monitors, and a monitor
// taken away from under it moves it onto one that is left at once.
TEST_F(SharingTest, AReceivedPointerStaysOnThisComputersMonitors) {
    backend.set_monitors({{"1", "short", 0, 0, 1280, 720, false}, {"2", "tall", 1280, 0, 1280, 1440, true}});
    sharing->watch_displays_once();
    sharing->drain_injection();
    backend.clear_actions();
    sharing->apply(RemoteInput{PointerInput{0.25, 0.9}});
    const auto posted = backend.posted();
    ASSERT_EQ(posted.size(), 1u);
    const auto& at = std::get<kestrin::MouseMove>(posted[0]);
    EXPECT_LE(at.y, 719) << "posted below the short monitor";
    EXPECT_NEAR(at.x, 0.25 * 2559, 1);

    sharing->apply(RemoteInput{PointerInput{0.25, 0.25}});
    backend.set_monitors({{"2", "tall", 1280, 0, 1280, 1440, true}});
    sharing->watch_displays_once();
    for (const auto& work : sharing->drain_injection()) sharing->apply(work);
    const auto p = backend.pointer_position();
    ASSERT_TRUE(p);
    EXPECT_GE(p->first, 1280) << "the pointer stayed where the monitor was";
}

// A button held over the edge is pressed on B where the pointer enters,
// never where B's pointer was left.
TEST_F(SharingTest, ADragCarriedOverTheEdgeIsPressedAtTheEntry) {
    sharing->route_event(button(ButtonName::Left, true));
    cross_to_b();
    const auto out = drain_channels();
    ASSERT_GE(out.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<PointerInput>(out[0].input)) << "something went before the entry point";
    EXPECT_DOUBLE_EQ(std::get<PointerInput>(out[0].input).x, 0.015);
    EXPECT_EQ(out[1], (ForMember{"B", ButtonInput{Button(ButtonName::Left), true}}));
}

// While another program holds a grab, the crossing waits: no pointer moves,
// no error, and it is made on the first move once the grab is gone.
TEST_F(SharingTest, ACrossingRefusedByAnotherGrabStaysHomeUntilTheGrabIsFree) {
    sharing->drain_injection();
    backend.clear_actions();
    backend.refuse_hold(true);
    EXPECT_TRUE(is_pass(sharing->route_event(move(1918, 500))));
    EXPECT_TRUE(is_pass(sharing->route_event(move(1919, 500))));
    EXPECT_EQ(sharing->router_copy().target, "self");
    EXPECT_TRUE(sharing->drain_injection().empty()) << "a pointer was moved";
    EXPECT_TRUE(drain_channels().empty());
    EXPECT_FALSE(host.error);
    backend.refuse_hold(false);
    EXPECT_TRUE(is_swallow(sharing->route_event(move(1919, 500))));
    EXPECT_EQ(sharing->router_copy().target, "B");
    EXPECT_TRUE(backend.exclusive());
}

// A key the server gave local applications before the hold was taken stays
// here; one it gave the hold before the hold ended is posted here. Either
// way it reaches one computer.
TEST_F(SharingTest, AKeyDeliveredBeforeTheHoldChangedReachesOneComputer) {
    auto before_change = [](kestrin::EventMetadata& m) { m.before_hold_change = true; };
    cross_to_b();
    drain_channels();
    EXPECT_TRUE(is_pass(sharing->route_event(with(key(KeyName::KeyA, true), before_change))));
    EXPECT_TRUE(is_pass(sharing->route_event(with(key(KeyName::KeyA, false), before_change))));
    EXPECT_TRUE(drain_channels().empty()) << "a key that reached this computer went to B too";

    sharing->route_event(move(960, 540, -2000, 0));
    ASSERT_EQ(sharing->router_copy().target, "self");
    drain_channels();
    sharing->drain_injection();
    EXPECT_TRUE(is_swallow(sharing->route_event(with(key(KeyName::KeyS, true), before_change))));
    EXPECT_EQ(injected_inputs(sharing->drain_injection()),
              (std::vector<RemoteInput>{KeyInput{Key(KeyName::KeyS), true}}))
        << "a key that reached neither computer";
}

// A screen locker asking for the keyboard brings input home, releasing on
// B what was held there.
TEST_F(SharingTest, AScreenLockerBringsInputHome) {
    sharing->route_event(key(KeyName::ShiftLeft, true));
    cross_to_b();
    drain_channels();
    sharing->drain_injection();
    const Captured locker{{{}, kestrin::MouseMove{500, 500}}, {.locking = true}};
    EXPECT_TRUE(is_pass(sharing->route_event(locker)));
    EXPECT_EQ(sharing->router_copy().target, "self");
    EXPECT_EQ(drain_channels(), (std::vector<ForMember>{{"B", KeyInput{Key(KeyName::ShiftLeft), false}}}));
    EXPECT_FALSE(transitions(sharing->drain_injection()).empty());
}

// What an earlier run left held on this desktop's synthetic devices is
// released before the first injection.
TEST_F(SharingTest, TheFirstInjectionReleasesWhatAnEarlierRunLeftHeld) {
    backend.clear_actions();
    sharing->apply(RemoteInput{KeyInput{Key(KeyName::KeyA), true}});
    sharing->apply(RemoteInput{KeyInput{Key(KeyName::KeyA), false}});
    const auto actions = backend.actions();
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<FakeBackend::ReleasedPosted>(actions[0]));
}

// Caps Lock and Num Lock follow the keyboard in front of the user: B takes
// this computer's lock state as input enters it, a lock key pressed for B
// changes B's, and this computer's is as it was once input is home.
TEST_F(SharingTest, LockKeysFollowTheKeyboardInFrontOfTheUser) {
    host.members["B"].first = Platform::Linux;
    const kestrin::LockState here{false, true};
    backend.set_locks(here);
    cross_to_b();
    const auto entered = drain_channels();
    ASSERT_FALSE(entered.empty());
    EXPECT_EQ(entered[0], (ForMember{"B", KeyInput{routing::lock_state_key({false, true}), false}}))
        << "B was not given this computer's lock state first";

    // Caps Lock for B: this desktop toggles its own as the key goes by, and
    // gets its own state back.
    sharing->drain_injection();
    backend.set_locks({true, true});
    sharing->route_event(key(KeyName::CapsLock, true));
    sharing->route_event(key(KeyName::CapsLock, false));
    EXPECT_EQ(drain_channels(), (std::vector<ForMember>{{"B", KeyInput{Key(KeyName::CapsLock), true}},
                                                        {"B", KeyInput{Key(KeyName::CapsLock), false}}}));
    for (const auto& work : sharing->drain_injection()) sharing->apply(work);
    EXPECT_EQ(backend.lock_state(), here) << "a lock key pressed for B changed this computer's";

    sharing->route_event(move(960, 540, -2000, 0));
    ASSERT_EQ(sharing->router_copy().target, "self");
    backend.set_locks({true, false});
    for (const auto& work : sharing->drain_injection()) sharing->apply(work);
    EXPECT_EQ(backend.lock_state(), here) << "coming home changed this computer's lock state";

    // On the receiving side the state is set, not typed.
    backend.clear_actions();
    sharing->apply(RemoteInput{KeyInput{routing::lock_state_key({true, false}), false}});
    EXPECT_EQ(backend.lock_state(), (kestrin::LockState{true, false}));
    EXPECT_TRUE(backend.posted().empty());
}

// The lock state goes to a Linux member alone: to any other it would be a
// raw key of the sender's platform, which it drops or, on macOS, reads as
// one of its own.
TEST_F(SharingTest, TheLockStateGoesToALinuxMemberAlone) {
    struct Case {
        const char* name;
        Platform platform;
        bool sent;
    };
    const Case cases[] = {{"Linux", Platform::Linux, true},
                          {"macOS", Platform::Macos, false},
                          {"Windows", Platform::Windows, false},
                          {"unknown", Platform::Unknown, false}};
    backend.set_locks({true, true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.members["B"].first = c.platform;
        cross_to_b();
        const RemoteInput lock_state = KeyInput{routing::lock_state_key({true, true}), false};
        const auto out = drain_channels();
        const bool sent = std::any_of(out.begin(), out.end(), [&](const ForMember& m) { return m.input == lock_state; });
        EXPECT_EQ(sent, c.sent);
        sharing->route_event(move(960, 540, -2000, 0));
        ASSERT_EQ(sharing->router_copy().target, "self");
        sharing->drain_injection();
        drain_channels();
    }
}

TEST(SharingThreads, CaptureRetriesAfterAFailureUntilStopped) {
    testing::FakeHost host;
    FakeBackend backend;
    backend.script({{}, kestrin::GrabError{kestrin::GrabErrorKind::EventTapError}});
    std::atomic<int> waits{0};
    {
        InputSharing sharing(host, backend, InputSharing::Options{Platform::Linux, [&](auto d) {
                                                                      ++waits;
                                                                      host.time->advance(d);
                                                                      std::this_thread::yield();
                                                                  }});
        ASSERT_TRUE(sharing.start());
        for (int i = 0; i < 2000 && backend.grab_calls() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(backend.grab_calls(), 2) << "capture did not retry";
        {
            std::lock_guard lock(host.mutex);
            EXPECT_EQ(host.error, "Keyboard and mouse sharing could not start: EventTapError");
        }
        sharing.queue_injected_input(KeyInput{Key(KeyName::KeyZ), true});
        for (int i = 0; i < 2000 && backend.posted().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(backend.posted(), std::vector<kestrin::EventType>{kestrin::KeyPress{Key(KeyName::KeyZ)}});
    }
    EXPECT_GE(waits.load(), 20);
}

// A thread that the system cannot start fails the start with the system's
// message; no exception ends the program.
TEST(SharingThreads, AThreadThatCannotStartIsTheSystemsError) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to start the test as a user who may start no thread";
    testing::FakeHost host;
    FakeBackend backend;
    const int status = corvane::testing::exit_status_without_threads([&] {
        InputSharing sharing(host, backend, InputSharing::Options{Platform::Linux, [](auto) {}});
        auto started = sharing.start();
        sharing.stop();
        return started ? 1 : started.error().message() == corvane::testing::thread_refused_message() ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << "1: it started; 2: another error than the system's; 4: it threw";
}

// Every heartbeat asks for the displays: while the watcher runs they are
// those it last read, with no read of the desktop for each ask, and a
// change it saw is in the next answer. The watcher waits in its sleep for
// each pass the test lets it make.
TEST(SharingThreads, DisplaysAskedForComeFromTheWatcherWhileItRuns) {
    testing::FakeHost host;
    FakeBackend backend;
    backend.set_monitors({{"1", "a", 0, 0, 1920, 1080, true}});
    std::mutex gate;
    std::condition_variable moved;
    int passes = 0, allowed = 0;
    bool ending = false;
    auto on_watcher = [] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string_view(name) == "corvane-display";
    };
    InputSharing sharing(host, backend, InputSharing::Options{Platform::Linux, [&](auto d) {
                                                                  if (!on_watcher()) {
                                                                      host.time->advance(d);
                                                                      std::this_thread::yield();
                                                                      return;
                                                                  }
                                                                  std::unique_lock lock(gate);
                                                                  ++passes;
                                                                  moved.notify_all();
                                                                  moved.wait(lock, [&] { return ending || allowed > 0; });
                                                                  if (allowed > 0) --allowed;
                                                              }});
    auto wait_for_passes = [&](int n) {
        std::unique_lock lock(gate);
        return moved.wait_for(lock, std::chrono::seconds(10), [&] { return passes >= n; });
    };
    // No watcher yet: each ask reads the desktop.
    int reads = backend.monitor_reads();
    EXPECT_EQ(sharing.display_topology().size(), 1u);
    EXPECT_EQ(backend.monitor_reads(), reads + 1);

    ASSERT_TRUE(sharing.start());
    ASSERT_TRUE(wait_for_passes(1));
    reads = backend.monitor_reads();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sharing.display_topology().size(), 1u);
    EXPECT_EQ(backend.monitor_reads(), reads) << "an ask read the desktop while the watcher kept it";

    backend.set_monitors({{"1", "a", 0, 0, 1920, 1080, true}, {"2", "b", 1920, 0, 1920, 1080, false}});
    {
        std::lock_guard lock(gate);
        ++allowed;
    }
    moved.notify_all();
    ASSERT_TRUE(wait_for_passes(2));
    EXPECT_EQ(sharing.display_topology().size(), 2u);
    {
        std::lock_guard lock(gate);
        ending = true;
    }
    moved.notify_all();
    sharing.stop();
    // Stopped: read afresh again.
    backend.set_monitors({{"1", "a", 0, 0, 1920, 1080, true}});
    EXPECT_EQ(sharing.display_topology().size(), 1u);
}

// Each thread is named as `top` shows it.
TEST(SharingThreads, AreNamed) {
    testing::FakeHost host;
    FakeBackend backend;
    InputSharing sharing(host, backend, InputSharing::Options{Platform::Linux, [&](auto d) {
                                                                  host.time->advance(d);
                                                                  std::this_thread::yield();
                                                              }});
    ASSERT_TRUE(sharing.start());
    const std::set<std::string> expected{"corvane-input", "corvane-inject", "corvane-display", "corvane-sender",
                                         "corvane-alive"};
    std::set<std::string> named;
    for (int i = 0; i < 2000 && named != expected; ++i) {
        named.clear();
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            if (expected.contains(name)) named.insert(name);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(named, expected);
}

// Only the injection thread's connection can show what it hid: the exit
// paths' request runs there after the work before it, and a sharing that
// stops leaves the pointer shown.
TEST(SharingThreads, PointerHiddenForAMemberIsShownOnRequestAndWhenSharingStops) {
    testing::FakeHost host;
    FakeBackend backend;
    auto hidden_then_shown = [&] {
        auto actions = backend.actions();
        auto hide = std::find(actions.begin(), actions.end(), FakeBackend::Action{FakeBackend::CursorVisible{false}});
        return hide != actions.end() &&
               std::find(hide, actions.end(), FakeBackend::Action{FakeBackend::CursorVisible{true}}) != actions.end();
    };
    auto eventually = [](const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    InputSharing sharing(host, backend, InputSharing::Options{Platform::Linux, [&](auto d) {
                                                                  host.time->advance(d);
                                                                  std::this_thread::yield();
                                                              }});
    sharing.set_pointer_visible(false);  // before start: nothing to do
    ASSERT_TRUE(sharing.start());
    sharing.queue_transition({"B", std::nullopt, false, false});
    sharing.set_pointer_visible(true);
    ASSERT_TRUE(eventually(hidden_then_shown)) << "the pointer was not shown after the transition that hid it";
    auto actions = backend.actions();
    std::erase(actions, FakeBackend::Action{FakeBackend::ReleasedPosted{}});
    EXPECT_EQ(actions.front(), FakeBackend::Action{FakeBackend::CursorVisible{false}})
        << "a request before start() reached the desktop";

    backend.clear_actions();
    sharing.queue_transition({"B", std::nullopt, false, false});
    ASSERT_TRUE(eventually([&] { return !backend.cursor_visible(); }));
    sharing.stop();
    EXPECT_TRUE(backend.cursor_visible()) << "sharing stopped with the pointer hidden";
}

// Keys typed while input is at B leave in the order they were typed, some
// sent at once on the capture thread and the others by the sender. A press
// of A never goes at once, so the sender takes it and whatever queues behind
// it; the first key, B, finds nothing before it and goes at once.
TEST(SharingThreads, KeysLeaveInTheirOrderWhetherSentAtOnceOrByTheSender) {
    testing::FakeHost host;
    host.group_layout = {node("self", 0, 0), node("B", 1, 0)};
    host.members = {{"self", {Platform::Linux, "This computer"}}, {"B", {Platform::Linux, "Bee"}}};
    host.refuse_now_key = Key(KeyName::KeyA);
    FakeBackend backend;
    backend.set_monitors({{"1", "screen", 0, 0, 1920, 1080, true}});
    FakeBackend::Attempt typing{{move(1000, 500), move(1918, 500)}, std::nullopt};
    std::vector<protocol::Key> typed;
    for (int i = 0; i < 60; ++i) {
        const auto k = i % 2 ? KeyName::KeyA : KeyName::KeyB;
        typed.push_back(Key(k));
        typing.events.push_back(key(k, true));
        typing.events.push_back(key(k, false));
    }
    backend.script(typing);
    InputSharing sharing(host, backend, InputSharing::Options{Platform::Linux, [&](auto d) {
                                                                  host.time->advance(d);
                                                                  std::this_thread::yield();
                                                              }});
    ASSERT_TRUE(sharing.start());
    auto all_sent = [&] {
        std::lock_guard lock(host.mutex);
        return keys_sent(host).size() >= typed.size();
    };
    for (int i = 0; i < 5000 && !all_sent(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sharing.stop();
    std::lock_guard lock(host.mutex);
    EXPECT_EQ(keys_sent(host), typed);
    EXPECT_GT(host.taken_now, 0) << "nothing went at once";
    EXPECT_LT(host.taken_now, static_cast<int>(host.sent.size())) << "nothing went by the sender";
}

// Input from a member is posted on the injection thread alone: the thread
// that hands it over never waits for a slow desktop. While posting lags,
// pointer moves coalesce and every key arrives, in order.
TEST(SharingThreads, ASlowDesktopNeverHoldsUpTheReceiver) {
    testing::FakeHost host;
    FakeBackend backend;
    backend.set_monitors({{"1", "screen", 0, 0, 1920, 1080, true}});
    InputSharing sharing(host, backend, InputSharing::Options{Platform::Linux, [&](auto d) { host.time->advance(d); }});
    ASSERT_TRUE(sharing.start());
    backend.hold_posting(true);
    sharing.queue_injected_input(KeyInput{Key(KeyName::KeyZ), true});
    for (int i = 0; i < 2000; ++i) {
        sharing.queue_injected_input(PointerInput{i / 2000.0, 0.5});
        if (i % 500 == 0) sharing.queue_injected_input(KeyInput{Key(KeyName::KeyX), i % 1000 == 0});
    }
    sharing.queue_injected_input(PointerInput{1, 1});
    sharing.queue_injected_input(KeyInput{Key(KeyName::KeyZ), false});
    backend.hold_posting(false);

    const kestrin::EventType last = kestrin::KeyRelease{Key(KeyName::KeyZ)};
    for (int i = 0; i < 5000 && (backend.posted().empty() || !(backend.posted().back() == last)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sharing.stop();
    std::vector<kestrin::EventType> keys;
    std::size_t moves = 0;
    for (const auto& e : backend.posted()) {
        if (std::holds_alternative<kestrin::MouseMove>(e)) ++moves;
        else keys.push_back(e);
    }
    EXPECT_EQ(keys, (std::vector<kestrin::EventType>{
                        kestrin::KeyPress{Key(KeyName::KeyZ)}, kestrin::KeyPress{Key(KeyName::KeyX)},
                        kestrin::KeyRelease{Key(KeyName::KeyX)}, kestrin::KeyPress{Key(KeyName::KeyX)},
                        kestrin::KeyRelease{Key(KeyName::KeyX)}, kestrin::KeyRelease{Key(KeyName::KeyZ)}}));
    EXPECT_LT(moves, 600u) << "pointer moves queued without bound";
    ASSERT_GE(backend.posted().size(), 2u);
    EXPECT_TRUE(backend.posted()[backend.posted().size() - 2] == kestrin::EventType(kestrin::MouseMove{1919, 1079}))
        << "the newest pointer move was lost";
}

// While nobody reads this process's log output, a member's pointer moves
// are posted all the same: the injection thread's own lines ("remote
// pointer injection applied") wait for the output on the log's writer.
TEST(SharingThreads, AStoppedLogOutputNeverHoldsUpInjection) {
    testing::FakeHost host;
    FakeBackend backend;
    backend.set_monitors({{"1", "screen", 0, 0, 1920, 1080, true}});
    InputSharing sharing(host, backend, InputSharing::Options{Platform::Linux, [&](auto d) { host.time->advance(d); }});
    std::size_t posted = 0;
    {
        log::init();
        testing::StderrPipe output;
        output.fill();
        ASSERT_TRUE(sharing.start());
        for (int i = 0; i < 200; ++i) sharing.queue_injected_input(PointerInput{i / 200.0, 0.5});
        for (int i = 0; i < 10'000 && backend.posted().size() < 200; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        posted = backend.posted().size();
    }
    sharing.stop();
    EXPECT_EQ(posted, 200u) << "the injection thread waited for the log output";
}

}  // namespace
}  // namespace corvane::input
