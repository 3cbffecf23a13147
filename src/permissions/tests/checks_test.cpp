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

}  // namespace
}  // namespace corvane::permissions
