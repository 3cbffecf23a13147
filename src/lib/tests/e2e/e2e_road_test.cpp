// The whole road a user takes, on simulated computers running the real
// program with nothing configured: two find each other, one asks to join and
// the other approves in its approval window, the group is renamed, set up and
// laid out through the pages, and then pointer, keys, clipboard and the
// remote view cross between them; with the LAN between them cut they go on
// through a test relay on a host of its own, and come back to the LAN when it
// returns; a third computer joins through the first and leaves, and one of
// the two removes the other, which learns it. Each step is driven as a user drives it
// (clicks in the page, "physical" XTest input, an independent clipboard
// client) and checked where a user or a peer would see it (the other
// computer's page, X server and state file).

#include "lib/tests/e2e/road.hpp"

namespace corvane::lib::testing {
namespace {

TEST_F(Road, TwoComputersJoinThroughTheirPagesAndShareInputClipboardAndScreen) {
    ASSERT_NO_FATAL_FAILURE(join_a_to_b());
    {
        SCOPED_TRACE("A is renamed through its page and B learns the name");
        ASSERT_EQ(a().page(click(".topbar .local-device")), "true");
        ASSERT_TRUE(eventually([&] { return a().page(type_into(".rename-card__input", "Atlas")) == "true"; }, 5s));
        ASSERT_TRUE(eventually([&] { return a().page(click(".rename-card__footer .button--primary")) == "true"; }, 5s));
        EXPECT_TRUE(eventually(
            [&] {
                auto s = a().saved();
                return s && s->device.identity.name == "Atlas" && s->device.custom_name;
            },
            10s))
            << "A's state file does not hold its new name";
        EXPECT_TRUE(eventually(
            [&] {
                auto s = b().saved();
                return s && member(*s, a_id) && member(*s, a_id)->name == "Atlas";
            },
            15s))
            << "B never learned A's new name: " << b().snapshot("s.group?.members");
    }
    {
        SCOPED_TRACE("a setting changed through A's Settings page is saved");
        ASSERT_EQ(a().page(click(".sidebar__item", "Settings")), "true");
        ASSERT_TRUE(eventually(
            [&] { return a().page(click("[role=switch][aria-label='Full-screen remote preview']")) == "true"; }, 5s));
        EXPECT_TRUE(eventually(
            [&] {
                auto s = a().saved();
                return s && s->settings.remote_view_enabled && s->settings.auto_fullscreen_remote_view;
            },
            10s))
            << "A's state file does not hold the setting";
        ASSERT_EQ(a().page(click(".sidebar__item", "Edgegate")), "true");
    }
    ASSERT_NO_FATAL_FAILURE(lay_out_side_by_side());
    ASSERT_NO_FATAL_FAILURE(open_desks());
    {
        SCOPED_TRACE("the pointer crosses A's edge into B");
        const Pointer before = pointer_of(reader->get());
        ASSERT_TRUE(push(100 * outward(), [&] {
            const Pointer now = pointer_of(reader->get());
            return now.x != before.x || now.y != before.y;
        })) << "B's pointer never moved";
        const int entered = pointer_of(reader->get()).x;
        EXPECT_TRUE(b_on_left ? entered > kWidth * 3 / 4 : entered < kWidth / 4)
            << "B's pointer entered at x " << entered << ", not at the edge it shares with A";
        const int y = pointer_of(reader->get()).y;
        EXPECT_TRUE(within(5s, [&] {
            nudge(0, 40);
            std::this_thread::sleep_for(5ms);
            return pointer_of(reader->get()).y > y + 20;
        })) << "B's pointer did not follow A's motion";
    }
    {
        SCOPED_TRACE("A shows B's screen in its remote-view window");
        // A stream request can reach B before the grant it follows; B refuses
        // it and the view ends, which the user's next crossing gets past.
        const std::string overtaken =
            R"("Remote view stopped: screen-sharing computer closed before the stream started")";
        bool shown = false;
        for (int crossing = 0; crossing < 3 && !shown; ++crossing) {
            bool ended = false;
            shown = eventually(
                [&] {
                    // The window goes when the view ends.
                    if (a().probe("document.querySelector('.pip-view__frame.is-visible')?.naturalWidth > 0", "pip") ==
                        "true")
                        return true;
                    ended = a().snapshot("s.runtime.videoLease") == "null" &&
                            a().snapshot("s.runtime.lastError") == overtaken;
                    return ended;
                },
                20s) &&
                    !ended;
            if (!ended) break;
            ASSERT_TRUE(push(-200 * outward(), [&] { return keyboard_free_on_a(); })) << "input never came back to A";
            ASSERT_TRUE(into_b()) << "B's pointer never moved on the next crossing";
        }
        EXPECT_TRUE(shown) << "no frame of B was shown on A: " << a().snapshot("s.runtime.videoLease");
    }
    {
        SCOPED_TRACE("keys typed on A land in B's focused window");
        constexpr unsigned kKeyQ = 24, kKeyW = 25;
        ASSERT_TRUE(focus_recorder()) << "the test's window on B never took the focus";
        key(kKeyQ);
        key(kKeyW);
        EXPECT_TRUE(within(5s,
                           [&] {
                               return recorder->typed() == std::vector<unsigned>{kKeyQ, kKeyW};
                           }))
            << "B's window received " << recorder->typed().size() << " of the 2 keys typed on A";
    }
    {
        SCOPED_TRACE("the pointer comes back to A");
        EXPECT_FALSE(keyboard_free_on_a()) << "A let its applications see input meant for B";
        ASSERT_TRUE(push(-200 * outward(), [&] { return keyboard_free_on_a(); })) << "input never came back to A";
        EXPECT_TRUE(eventually([&] { return a().snapshot("s.runtime.videoLease") == "null"; }, 10s))
            << "the remote view stayed open after the pointer came home";
    }
    for (auto [from, to] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
        SCOPED_TRACE(fmt::format("a copy on {} pastes on {}", from, to));
        copy_pastes(from, to, fmt::format("copied on {} \xc3\xa9", from));
    }
}

// The same two computers with the Internet fallback on: the LAN between them
// is cut and they go on through the relay, it returns and they leave the
// relay; a third computer joins through A and leaves; B removes A.
TEST_F(Road, ComputersFallBackToTheRelayAndChangeMembersThroughTheirPages) {
    ASSERT_NO_FATAL_FAILURE(join_a_to_b());
    ASSERT_NO_FATAL_FAILURE(lay_out_side_by_side());
    ASSERT_NO_FATAL_FAILURE(open_desks());
    auto path_to_b = [&] { return a().snapshot("s.runtime.peerConnectionPaths?.[" + js_text(b_id) + "]"); };
    ASSERT_NO_FATAL_FAILURE(turn_on_fallback());
    {
        SCOPED_TRACE("the LAN between A and B is cut: pointer, keys and a copy reach B through the relay");
        ASSERT_TRUE(hosts->cut("a", "b"));
        const std::uint64_t forwarded = relay->frames_forwarded();
        ASSERT_TRUE(into_b(20s)) << "B's pointer never moved with the LAN cut; A's path to B: " << path_to_b();
        ASSERT_TRUE(focus_recorder()) << "the test's window on B never took the focus";
        EXPECT_TRUE(typed_on_b(false)) << "B's window received none of the keys typed on A";
        EXPECT_NO_FATAL_FAILURE(copy_pastes("a", "b", "copied on a over the relay"));
        EXPECT_GT(relay->frames_forwarded(), forwarded) << "nothing passed through the relay";
        EXPECT_TRUE(push(-200 * outward(), [&] { return keyboard_free_on_a(); })) << "input never came back to A";
        // Once the last LAN contact is too old, each shows the other on the
        // relay, and online: the heartbeats go on through it.
        for (auto [seer, seen] : {std::pair{&a(), b_id}, std::pair{&b(), a_id}})
            EXPECT_TRUE(eventually(
                [&] {
                    return seer->snapshot("[s.runtime.peerConnectionPaths?.[" + js_text(seen) +
                                          "], s.group?.members.find(m => m.id === " + js_text(seen) + ")?.online]") ==
                           R"(["relay",true])";
                },
                25s))
                << seer->host() << " shows "
                << seer->snapshot("[s.runtime.peerConnectionPaths, s.group?.members.map(m => m.online)]");
    }
    {
        SCOPED_TRACE("the LAN returns and the traffic leaves the relay");
        ASSERT_TRUE(hosts->restore("a", "b"));
        ASSERT_TRUE(eventually([&] { return path_to_b() == R"("lan")"; }, 30s)) << "A's path to B: " << path_to_b();
        // The relay reads nothing more from A: what reaches B came over the LAN.
        relay->stop_reading(a_id, true);
        ASSERT_TRUE(into_b(20s)) << "B's pointer never moved with the LAN back";
        ASSERT_TRUE(focus_recorder()) << "the test's window on B never took the focus";
        EXPECT_TRUE(typed_on_b(true)) << "no key typed on A reached B over the LAN";
        EXPECT_TRUE(typed_on_b(false)) << "keys typed on A were lost on the LAN";
        EXPECT_NO_FATAL_FAILURE(copy_pastes("a", "b", "copied on a at home"));
        EXPECT_TRUE(push(-200 * outward(), [&] { return keyboard_free_on_a(); })) << "input never came back to A";
        relay->stop_reading(a_id, false);
    }

    ASSERT_NO_FATAL_FAILURE(join_c_through_a());
    {
        SCOPED_TRACE("C leaves through its page; A and B show two members");
        ASSERT_EQ(c().page(click(".sidebar__item", "Settings")), "true");
        // The user confirms in the page's own dialog.
        ASSERT_TRUE(eventually([&] { return c().page(click(".danger-zone button", "Leave group")) == "true"; }, 5s));
        ASSERT_TRUE(eventually([&] { return c().page(click(".confirm-card .button--danger", "Leave group")) == "true"; },
                               5s));
        EXPECT_TRUE(eventually([&] { return c().saved() && !c().saved()->group; }, 15s)) << "C is still in the group";
        for (auto* computer : {&a(), &b()}) {
            EXPECT_TRUE(eventually(
                [&] {
                    auto s = computer->saved();
                    return s && members_saved(*computer) == 2 && !member(*s, c_id);
                },
                20s))
                << computer->host() << "'s state file still holds C";
            EXPECT_TRUE(eventually([&] { return computer->snapshot("s.group?.members.length") == "2"; }, 10s))
                << computer->host() << "'s page: " << computer->snapshot("s.group?.members");
        }
    }
    {
        SCOPED_TRACE("B removes A through its page and A learns it");
        ASSERT_EQ(b().page(click(".sidebar__item", "Settings")), "true");
        const auto known = b().saved();
        const GroupMember* seen = known ? member(*known, a_id) : nullptr;
        const std::string a_name_now = seen ? seen->name : "";
        ASSERT_TRUE(eventually(
            [&] {
                return b().page(click(".member-row[aria-label=" + js_text(a_name_now) + "] .member-row__remove")) ==
                       "true";
            },
            5s))
            << "B's Settings page shows no row for " << a_name_now;
        ASSERT_TRUE(eventually([&] { return b().page(click(".confirm-card .button--danger")) == "true"; }, 5s));
        EXPECT_TRUE(eventually(
            [&] {
                auto s = b().saved();
                return s && members_saved(b()) == 1 && !member(*s, a_id);
            },
            10s))
            << "B's state file still holds A";
        EXPECT_TRUE(eventually([&] { return a().saved() && !a().saved()->group; }, 20s))
            << "A's state file still holds the group";
        EXPECT_TRUE(eventually(
            [&] {
                return a().snapshot("s.group ?? null") == "null" &&
                       a().probe(
                           "!document.querySelector('.group-page') && "
                           "!!document.querySelector('.discovery-page')") == "true";
            },
            10s))
            << "A's page still shows the group: " << a().snapshot("s.group");
    }
}

}  // namespace
}  // namespace corvane::lib::testing
