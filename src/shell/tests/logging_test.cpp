// The log filter: the default, a valid replacement as a whole, and invalid
// text falling back to the default; colour codes only on a terminal.

#include "shell/logging.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

// What a process that sets up the program's logging and logs one line
// writes to its standard output: a terminal's or a file.
std::string logged_line(bool terminal, const char* no_color) {
    int reader = -1, out = -1;
    if (terminal) {
        reader = posix_openpt(O_RDWR | O_NOCTTY);
        if (reader < 0 || grantpt(reader) != 0 || unlockpt(reader) != 0) return "no terminal";
        out = open(ptsname(reader), O_RDWR | O_NOCTTY);
    } else {
        char path[] = "/tmp/corvane-log-XXXXXX";
        out = mkstemp(path);
        unlink(path);
        reader = dup(out);
    }
    if (out < 0 || reader < 0) return "no output";
    pid_t child = fork();
    if (child == 0) {
        dup2(out, STDOUT_FILENO);
        setenv("TERM", "xterm", 1);
        if (no_color) setenv("NO_COLOR", no_color, 1);
        else unsetenv("NO_COLOR");
        if (!setup_logging()) _exit(2);
        log::info("one line");
        // As the program ends: the lines still queued, then the stream.
        log::finish();
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::string text;
    if (!terminal) lseek(reader, 0, SEEK_SET);
    char buffer[4096];
    pollfd ready{reader, POLLIN, 0};
    while (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
        auto n = read(reader, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out);
    close(reader);
    return text;
}

TEST(Logging, ColoursATerminalOnlyAndNothingUnderNoColor) {
    struct Case {
        const char* what;
        bool terminal;
        const char* no_color;
        bool coloured;
    };
    for (const auto& c : {Case{"a terminal", true, nullptr, true}, Case{"a terminal, NO_COLOR=1", true, "1", false},
                          Case{"a terminal, NO_COLOR empty", true, "", true}, Case{"a file", false, nullptr, false},
                          Case{"a file, NO_COLOR=1", false, "1", false}}) {
        auto text = logged_line(c.terminal, c.no_color);
        EXPECT_NE(text.find("one line"), std::string::npos) << c.what << ": " << text;
        EXPECT_EQ(text.find("\x1b[") != std::string::npos, c.coloured) << c.what << ": " << text;
    }
}

}  // namespace
}  // namespace corvane::shell
