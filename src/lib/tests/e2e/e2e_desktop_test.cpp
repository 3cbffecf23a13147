// The road on a desktop without a tray host, as GNOME's own session is: no
// StatusNotifierWatcher on the session bus. A starts minimised and stays
// reachable from the window list: a task bar brings its main window back,
// closing it minimises it again instead of hiding it for good; then A joins
// B and the pointer crosses into B. Checked on A's X server, in its log and
// on B's X server.

#include "lib/tests/e2e/road.hpp"
#include "shell/tests/gui/window_manager.hpp"

namespace corvane::lib::testing {
namespace {

using shell::gui::ask_window_manager;
using shell::gui::kMinimized;
using shell::gui::kNormal;
using shell::gui::wm_state;

class WithoutATrayHost : public Road {
protected:
    WithoutATrayHost() { arguments["a"] = {"--minimized"}; }
};

TEST_F(WithoutATrayHost, AMinimizedStartStaysInTheWindowListAndTheComputersJoinAndShareThePointer) {
    {
        SCOPED_TRACE("A's desktop has no tray host and the program knows it");
        auto asked = hosts->run("a", {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                      "org.freedesktop.DBus.NameHasOwner", "string:org.kde.StatusNotifierWatcher"});
        ASSERT_TRUE(asked) << asked.error().full();
        ASSERT_NE(asked->text.find("boolean false"), std::string::npos) << asked->text;
        EXPECT_TRUE(eventually([&] { return a().log().find("no tray host") != std::string::npos; }, 10s)) << a().log();
    }
    XClient desk(*hosts, "a");
    ASSERT_TRUE(desk.get()) << "the test cannot open A's X server";
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const auto main = a().control().xid("main");
    ASSERT_TRUE(main);
    {
        SCOPED_TRACE("started minimised, the main window is in the window list and comes back from it");
        ASSERT_NO_FATAL_FAILURE(ready(a()));  // the first pass of the checks, which minimises it once more
        ASSERT_TRUE(eventually([&] { return wm_state(desk.get(), *main) == kMinimized; }, 30s))
            << "WM_STATE " << wm_state(desk.get(), *main) << "\n"
            << a().log();
        ask_window_manager(desk.get(), *main, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0});
        ASSERT_TRUE(eventually([&] { return wm_state(desk.get(), *main) == kNormal; }, 10s));
    }
    {
        SCOPED_TRACE("closing the main window minimises it, and it comes back again");
        ask_window_manager(desk.get(), *main, "_NET_CLOSE_WINDOW", {CurrentTime, 2, 0, 0});
        ASSERT_TRUE(eventually([&] { return wm_state(desk.get(), *main) == kMinimized; }, 10s))
            << "WM_STATE " << wm_state(desk.get(), *main) << " (0: hidden for good)";
        ask_window_manager(desk.get(), *main, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0});
        ASSERT_TRUE(eventually([&] { return wm_state(desk.get(), *main) == kNormal; }, 10s));
    }
    ASSERT_NO_FATAL_FAILURE(join_a_to_b());
    ASSERT_NO_FATAL_FAILURE(lay_out_side_by_side());
    ASSERT_NO_FATAL_FAILURE(open_desks());
    EXPECT_TRUE(into_b()) << "B's pointer never moved";
    for (auto* c : {&a(), &b()}) {
        EXPECT_EQ(c->log().find("CRITICAL"), std::string::npos) << c->host() << " logged a toolkit assertion";
    }
}

}  // namespace
}  // namespace corvane::lib::testing
