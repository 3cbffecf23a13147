#pragma once
// The real program as a user starts it on one simulated computer: a home of
// its own and nothing configured, driven only through its windows' pages
// (the test control socket runs scripts in them) and read back from its
// page, its state file and its log. Not a fake: nothing here reaches into
// the program's core. Header-only, for the end-to-end test and its bench.

#include "shell/tests/gui/control_client.hpp"
#include "storage/state.hpp"
#include "testhost.hpp"

#include "model/codec/codec.hpp"
#include "model/codec/json_value.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::lib::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DesktopHost {
public:
    // `environment` adds NAME=VALUE entries (the relay a test points it at);
    // `arguments` go on the program's command line.
    DesktopHost(testhost::Hosts& hosts, std::string host, const fs::path& home, const std::string& program,
                const std::vector<std::string>& environment = {}, const std::vector<std::string>& arguments = {})
        : host_(std::move(host)), home_(home) {
        fs::create_directories(home_ / "runtime");
        fs::remove(home_ / "control");  // the socket a program before this one left
        fs::permissions(home_ / "runtime", fs::perms::owner_all);
        std::vector<std::string> argv{"env",
                                      "HOME=" + home_.string(),
                                      "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
                                      "CORVANE_TEST_CONTROL=" + (home_ / "control").string(),
                                      "CORVANE_DISABLE_AUTOSTART=1",
                                      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                      "SPDLOG_LEVEL=debug"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(program);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto spawned = hosts.spawn(host_, argv);
        if (!spawned) {
            ADD_FAILURE() << "the program did not start on " << host_ << ": " << spawned.error().full();
            return;
        }
        process_ = std::move(*spawned);
        if (!control_.connect(home_ / "control", 60s))
            ADD_FAILURE() << "no control socket on " << host_ << " within 60 s\n" << log();
        else if (std::find(arguments.begin(), arguments.end(), "--minimized") == arguments.end()) {
            control_.wait_page("main");
            // Its user opens the window to use it: a minimized page (the
            // program starts so once its checks pass) is not kept up to date.
            control_.call(R"({"op":"show_main"})");
        }
        // A login item's launch (--minimized) makes no page until a window
        // is shown: nothing here opens one.
    }

    [[nodiscard]] bool running() const { return process_ != nullptr; }
    [[nodiscard]] const std::string& host() const { return host_; }
    [[nodiscard]] pid_t pid() const { return process_ ? process_->pid() : 0; }

    // A function body run in one of the program's windows; its JSON value.
    std::string page(const std::string& body, const std::string& window = "main") {
        return control_.script(window, body);
    }
    // A function body that may close its own window (an answer's click):
    // true when it returned true or the window went before it answered.
    bool act(const std::string& body, const std::string& window) { return control_.act(window, body); }
    // A page expression that must not fail the test while the page is still
    // changing: its JSON value, or "null" when it throws or its window is gone.
    std::string probe(const std::string& expression, const std::string& window = "main") {
        return control_.probe(window, "try { return (" + expression + ") ?? null } catch (e) { return null }");
    }
    // An expression over the core's snapshot `s` as the page gets it.
    std::string snapshot(const std::string& expression) {
        return probe("await (async () => { const s = await window.__CORVANE__.invoke('get_snapshot', {}); return " +
                     expression + " })()");
    }
    [[nodiscard]] bool has_window(const std::string& window) { return control_.xid(window).has_value(); }
    shell::gui::ControlClient& control() { return control_; }

    // The state file as the program last saved it (the default location
    // under its home: nothing told it where), read without touching it.
    [[nodiscard]] Result<storage::PersistedState> saved() const {
        std::ifstream in(home_ / ".config" / "corvane" / "state.json");
        if (!in) return fail("no state file");
        std::stringstream text;
        text << in.rdbuf();
        return codec::from_json<storage::PersistedState>(text.str());
    }

    [[nodiscard]] std::string log() const {
        std::string text;
        if (process_)
            for (const auto& line : process_->lines()) text += line + "\n";
        return text;
    }
    // The main window drawn and the log written under `dir` (a failure's artefacts).
    void keep(const fs::path& dir) {
        if (!process_) return;
        std::ofstream(dir / (host_ + ".log")) << log();
        for (const char* window : {"main", "approval", "pip"})
            if (has_window(window))
                control_.call(R"({"op":"snapshot","window":")" + std::string(window) + R"(","path":)" +
                              codec::write_json(codec::JsonValue((dir / (host_ + "-" + window + ".png")).string())) +
                              "}");
    }
    // Ends the program as the tray's exit does; its exit status.
    Result<int> stop() {
        if (!process_) return fail("not running");
        ::kill(process_->pid(), SIGTERM);
        return process_->wait(testhost::Seconds(20));
    }
    // Ends the program at once, as a crash or a power cut would.
    void kill() {
        if (!process_) return;
        ::kill(process_->pid(), SIGKILL);
        (void)process_->wait(testhost::Seconds(10));
    }

private:
    std::string host_;
    fs::path home_;
    std::unique_ptr<testhost::Process> process_;
    shell::gui::ControlClient control_;
};

}  // namespace corvane::lib::testing
