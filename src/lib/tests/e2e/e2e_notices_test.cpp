// What the program tells where its user looks, on two computers with a
// notification server each: B's notification of A's join request, withdrawn
// once B approves it in its approval window; then a copy on A too large to
// share, told on A in a notification and, its window being open, in the
// page's toast. Read from the servers' lines and from A's page.

#include "lib/tests/e2e/road.hpp"

namespace corvane::lib::testing {
namespace {

class RoadNotices : public Road {
protected:
    RoadNotices() { lean = true; }

    // The notification server of a computer, ready.
    std::unique_ptr<testhost::Process> notification_server(const std::string& host) {
        auto spawned = hosts->spawn(host, {CORVANE_NOTIFICATION_SERVER});
        if (!spawned) {
            ADD_FAILURE() << spawned.error().full();
            return nullptr;
        }
        auto ready = (*spawned)->wait_for_line([](const std::string& l) { return l == "ready"; },
                                               testhost::Seconds(20), "the notification server on " + host);
        EXPECT_TRUE(ready) << ready.error().full();
        return std::move(*spawned);
    }
};

// The number of the notification whose line holds `text`, once shown.
std::optional<std::string> shown(testhost::Process& server, const std::string& text) {
    for (const auto& line : server.lines())
        if (line.starts_with("notify ") && line.find(text) != std::string::npos)
            return line.substr(7, line.find(' ', 7) - 7);
    return std::nullopt;
}

bool closed(testhost::Process& server, const std::string& id) {
    const auto lines = server.lines();
    return std::find(lines.begin(), lines.end(), "close " + id) != lines.end();
}

TEST_F(RoadNotices, AJoinRequestIsToldUntilApprovedAndACopyTooLargeToShareIsToldInANotificationAndTheToast) {
    auto on_a = notification_server("a");
    auto on_b = notification_server("b");
    ASSERT_TRUE(on_a && on_b);
    ASSERT_NO_FATAL_FAILURE(join_a_to_b());
    {
        SCOPED_TRACE("B was told of A's request, and the notification went with the approval");
        const auto request = shown(*on_b, "Corvane connection request\t" + a_name + " wants to connect.");
        ASSERT_TRUE(request) << fmt::format("{}", fmt::join(on_b->lines(), "\n"));
        EXPECT_TRUE(eventually([&] { return closed(*on_b, *request); }, 10s))
            << fmt::format("{}", fmt::join(on_b->lines(), "\n"));
    }
    {
        SCOPED_TRACE("a copy of 70 MB on A");
        const std::string told = "The copy was too large to share: 70.0 MB, the limit is 64.0 MB";
        const auto file = dir / "large-copy";
        {
            std::ofstream out(file, std::ios::binary);
            const std::string mb(1024 * 1024, 'x');
            for (int i = 0; i < 70; ++i) out << mb;
        }
        shell("a", "xclip -selection clipboard -i " + file.string() + " >/dev/null 2>&1");
        // Both at once: the toast is shown for a few seconds only.
        bool notified = false, toasted = false;
        eventually(
            [&] {
                notified = notified || shown(*on_a, "Copy not shared\t" + told).has_value();
                toasted = toasted ||
                          a().probe("document.querySelector('.toast--error')?.textContent") == js_text(told);
                return notified && toasted;
            },
            60s);
        EXPECT_TRUE(notified) << fmt::format("{}", fmt::join(on_a->lines(), "\n")) << "\n"
                              << a().snapshot("s.runtime.lastError");
        EXPECT_TRUE(toasted) << "no toast in A's window";
        EXPECT_FALSE(shown(*on_b, "Copy not shared")) << "B was sent nothing to refuse";
    }
}

}  // namespace
}  // namespace corvane::lib::testing
