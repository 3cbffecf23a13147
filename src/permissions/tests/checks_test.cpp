// The X checks against a private Xvfb: one connection, asked once, asked
// again only when its server has gone away.

#include "clipboard/tests/xvfb.hpp"
#include "permissions/linux.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace corvane::permissions {
namespace {

TEST(LinuxChecks, OneConnectionAnswersUntilItsServerGoesAway) {
    auto server = std::make_unique<testing::Xvfb>(640, 480);
    ASSERT_TRUE(server->running()) << server->error();
    ::setenv("DISPLAY", server->display().c_str(), 1);
    auto checks = linux_checks();
    EXPECT_TRUE(checks->capture() && checks->control() && checks->screen());

    // Later questions open nothing: with no display to open they still
    // answer from the connection held.
    ::setenv("DISPLAY", "", 1);
    for (int pass = 0; pass < 3; ++pass)
        EXPECT_TRUE(checks->capture() && checks->control() && checks->screen()) << "pass " << pass;

    // The server is gone: the questions are asked afresh, of no server.
    server.reset();
    EXPECT_FALSE(checks->capture());
    EXPECT_FALSE(checks->control() || checks->screen());
    ::unsetenv("DISPLAY");
}

// What the checks answer and say, by the session the program runs in: in a
// Wayland session the X display is XWayland's, whose extensions are all
// there, and still no check that goes through X may read as granted.
TEST(LinuxChecks, AWaylandSessionPassesNoCheckThatGoesThroughX) {
    testing::Xvfb server(640, 480);
    ASSERT_TRUE(server.running()) << server.error();
    ::setenv("DISPLAY", server.display().c_str(), 1);
    struct Row {
        const char* session_type;
        const char* wayland_display;
        Session session;
    };
    const Row rows[] = {
        {"x11", nullptr, Session::X11},
        {nullptr, nullptr, Session::X11},
        {"tty", "", Session::X11},
        {"x11", "wayland-1", Session::X11},  // a nested compositor inside an X session
        {"wayland", nullptr, Session::Wayland},
        {"wayland", "wayland-0", Session::Wayland},
        {nullptr, "wayland-0", Session::Wayland},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << (row.session_type ? row.session_type : "unset") << " / "
                                          << (row.wayland_display ? row.wayland_display : "unset"));
        const Session session = session_of(row.session_type, row.wayland_display);
        EXPECT_EQ(session, row.session);
        auto checks = linux_checks(session);
        const bool x11 = row.session == Session::X11;
        EXPECT_EQ(checks->capture(), x11);
        EXPECT_EQ(checks->control(), x11);
        EXPECT_EQ(checks->screen(), x11);
        for (std::string_view id : {"inputCapture", "inputInjection", "screenCapture"})
            EXPECT_EQ(capability_detail(id, false, session) == kX11SessionNeeded, !x11) << id;
        EXPECT_NE(capability_detail("network", false, session), kX11SessionNeeded);
    }
    ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace corvane::permissions
