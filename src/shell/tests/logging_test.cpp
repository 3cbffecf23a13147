// The log filter: the default, a valid replacement as a whole, and invalid
// text falling back to the default.

#include "shell/logging.hpp"

#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

TEST(LogFilter, TheDefaultShowsOurInfoAndOnlyWarningsOfOthers) {
    auto filter = log_filter_from(nullptr);
    EXPECT_EQ(filter.level_for("corvane"), LogLevel::Info);
    EXPECT_EQ(filter.level_for("corvane-shell"), LogLevel::Info);
    EXPECT_EQ(filter.level_for("Gtk"), LogLevel::Warn);
    EXPECT_EQ(filter.level_for("WebKit"), LogLevel::Warn);
}

TEST(LogFilter, AValidTextReplacesTheDefaultWholeAndAnInvalidOneIsIgnored) {
    struct Case {
        const char* text;
        LogLevel corvane;
        LogLevel gtk;
    };
    const Case cases[] = {
        {"corvane=debug", LogLevel::Debug, LogLevel::Error},
        {"debug", LogLevel::Debug, LogLevel::Debug},
        {"Gtk=trace,corvane=off,error", LogLevel::Off, LogLevel::Trace},
        {"co=trace,corvane=warn", LogLevel::Warn, LogLevel::Error},  // the longest prefix wins
        // Invalid: the default applies.
        {"corvane=loud", LogLevel::Info, LogLevel::Warn},
        {"corvane=debug,,", LogLevel::Info, LogLevel::Warn},
        {"=debug", LogLevel::Info, LogLevel::Warn},
        {"", LogLevel::Info, LogLevel::Warn},
        {"corvane=debug,nonsense", LogLevel::Info, LogLevel::Warn},
    };
    for (const auto& c : cases) {
        auto filter = log_filter_from(c.text);
        EXPECT_EQ(filter.level_for("corvane"), c.corvane) << c.text;
        EXPECT_EQ(filter.level_for("Gtk"), c.gtk) << c.text;
    }
}

}  // namespace
}  // namespace corvane::shell
