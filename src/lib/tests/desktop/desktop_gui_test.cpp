// The real program on a simulated computer (its own network, Avahi, Xvfb,
// window manager and session bus): it starts, shows its page, reaches
// readiness through the permission monitor's real checks, runs a command
// through the real core into the state file, and ends with 0 on SIGTERM.

#include "base/tests/proc.hpp"
#include "model/codec/json_value.hpp"
#include "shell/tests/gui/control_client.hpp"
#include "testhost.hpp"

#include <cairo.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

// Last: Xlib's macros would break the headers above.
#include "lib/tests/x_client.hpp"
#include "shell/tests/gui/window_manager.hpp"

namespace corvane::lib {
namespace {

namespace fs = std::filesystem;
using shell::gui::ControlClient;
using testing::XClient;
using shell::gui::eventually;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number of distinct pixel values of a PNG image.
std::size_t colours(const fs::path& png) {
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    std::set<std::uint32_t> seen;
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
        const auto* data = cairo_image_surface_get_data(image);
        int stride = cairo_image_surface_get_stride(image);
        for (int row = 0; row < cairo_image_surface_get_height(image); row += 3)
            for (int column = 0; column < cairo_image_surface_get_width(image); column += 3)
                seen.insert(*reinterpret_cast<const std::uint32_t*>(data + row * stride + column * 4));
    }
    cairo_surface_destroy(image);
    return seen.size();
}

// The program's command line on a host, with everything of its own in `dir`.
std::vector<std::string> program_command(const fs::path& dir) {
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    return {"env",
            "CORVANE_DATA_DIR=" + (dir / "data").string(),
            "CORVANE_TEST_CONTROL=" + (dir / "control").string(),
            "CORVANE_DEVICE_NAME=Workbench",
            "CORVANE_DISABLE_AUTOSTART=1",
            "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
            "XDG_CONFIG_HOME=" + (dir / "config").string(),
            "HOME=" + dir.string(),
            "WEBKIT_DISABLE_COMPOSITING_MODE=1",
            CORVANE_DESKTOP_PROGRAM};
}

// One run of the program on host "a" with a data directory of its own.
struct Program {
    fs::path dir;
    std::unique_ptr<testhost::Process> process;
    ControlClient control;

    Program(testhost::Hosts& hosts, const fs::path& where) : dir(where) {
        auto spawned = hosts.spawn("a", program_command(dir));
        if (!spawned) {
            ADD_FAILURE() << "the program did not start: " << spawned.error().full();
            return;
        }
        process = std::move(*spawned);
        if (!control.connect(dir / "control", 60s)) ADD_FAILURE() << "no control socket within 60 s\n" << output();
    }
    std::string output() const {
        std::string text;
        if (process)
            for (const auto& line : process->lines()) text += line + "\n";
        return text;
    }
    std::string snapshot(const std::string& expression) {
        return control.script("main",
                              "const s = await window.__CORVANE__.invoke('get_snapshot', {}); return " + expression);
    }
};

class DesktopGui : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testhost::unavailable()) GTEST_SKIP() << *why;
        auto started =
            testhost::Hosts::start({.hosts = {"a"}, .xvfb = "1920x1080", .session_bus = true, .desktop = true});
        ASSERT_TRUE(started) << started.error().full();
        hosts = std::move(*started);
        dir = fs::temp_directory_path() / ("corvane-desktop-gui-" + std::to_string(getpid()));
        fs::remove_all(dir);
    }
    void TearDown() override {
        if (!std::getenv("CORVANE_TEST_KEEP")) fs::remove_all(dir);
    }
    std::unique_ptr<testhost::Hosts> hosts;
    fs::path dir;
};

TEST_F(DesktopGui, TheRealProgramShowsItsPageRunsCommandsThroughTheCoreEndsOnSigtermAndSaysWhyItCannotStart) {
    Program program(*hosts, dir);
    ASSERT_TRUE(program.process);
    auto& control = program.control;
    control.wait_page("main");

    // The built page, rendered, in the main window.
    std::string seen;
    EXPECT_TRUE(eventually(
        [&] {
            seen = control.script("main",
                                  "return {title: document.title, label: window.__CORVANE__.label,"
                                  " drawn: document.getElementById('root').childElementCount > 0}");
            return seen == R"({"drawn":true,"label":"main","title":"Corvane"})";
        },
        20s))
        << seen;
    // The page as the main window's view draws it (a test artefact), not blank.
    auto shot = dir / "main-window.png";
    EXPECT_TRUE(eventually(
        [&] {
            control.call(R"({"op":"snapshot","window":"main","path":)" + codec::write_json(shot.string()) + "}");
            return colours(shot) > 2;
        },
        10s))
        << "the main window is drawn, not blank";

    // The snapshot is the real core's, and the real checks make it ready on
    // this computer (XInput 2, XTEST, MIT-SHM, Avahi) with this platform's texts.
    EXPECT_EQ(program.snapshot("s.device.name"), R"("Workbench")");
    EXPECT_EQ(program.snapshot("s.device.platform"), R"("linux")");
    EXPECT_TRUE(eventually([&] { return program.snapshot("s.permissionsReady") == "true"; }, 30s))
        << program.snapshot("s.capabilities") << "\n"
        << program.output();
    EXPECT_EQ(program.snapshot("s.capabilities.find(c => c.id === 'network').detail"),
              R"("Discoverable on this network")");

    // A command round trip through the core: the new name is saved and shown.
    EXPECT_EQ(control.script("main", "return await window.__CORVANE__.invoke('rename_device', {name: '  Bench  '})"),
              "null");
    EXPECT_EQ(program.snapshot("s.device.name"), R"("Bench")");
    auto state = codec::parse_json(read_file(dir / "data" / "state.json"));
    ASSERT_TRUE(state) << read_file(dir / "data" / "state.json");
    const auto* device = state->get("device");
    const auto* identity = device ? device->get("identity") : nullptr;
    const auto* name = identity ? identity->get("name") : nullptr;
    const auto* chosen = device ? device->get("customName") : nullptr;
    ASSERT_TRUE(name && name->as_string() && chosen && chosen->as_bool()) << codec::write_json(*state);
    EXPECT_EQ(*name->as_string(), "Bench");
    EXPECT_TRUE(*chosen->as_bool()) << "marked as the user's choice";
    // The core's refusal reaches the page as its text.
    EXPECT_EQ(control.script("main",
                             "try { await window.__CORVANE__.invoke('rename_group', {name: 'Lab'}); "
                             "return 'accepted' } catch (e) { return e }"),
              R"("This computer is not connected to a group")");

    // SIGTERM ends it as the tray's exit does, with 0.
    kill(program.process->pid(), SIGTERM);
    auto status = program.process->wait(20s);
    ASSERT_TRUE(status) << status.error().full();
    EXPECT_EQ(*status, 0) << program.output();

    // A start on a damaged state file fails, and says which file and what is
    // wrong with it, not only that the state is invalid; closing the
    // program's dialog ends it with 101.
    const auto saved = dir / "data" / "state.json";
    std::ofstream(saved, std::ios::trunc) << R"({"device": 7})";
    auto spawned = hosts->spawn("a", program_command(dir));
    ASSERT_TRUE(spawned) << spawned.error().full();
    auto& failed = **spawned;
    const std::string cause = "Failed to setup app: error encountered during setup hook: saved Corvane state is "
                              "invalid: " +
                              saved.string() + ": ";
    auto line = failed.wait_for_line([&](const std::string& l) { return l.find(cause) != std::string::npos; },
                                     testhost::Seconds(60), "the cause of the failed start");
    ASSERT_TRUE(line) << line.error().full();
    EXPECT_GT(line->size(), line->find(cause) + cause.size()) << "the reason is missing: " << *line;
    XClient desk(*hosts, "a");
    ASSERT_TRUE(desk.get());
    std::vector<shell::gui::ClientDialog> dialogs;
    ASSERT_TRUE(eventually([&] { return !(dialogs = shell::gui::client_dialogs(desk.get())).empty(); }, 30s))
        << "no dialog";
    shell::gui::request_close(desk.get(), dialogs.front().window);
    auto ended = failed.wait(20s);
    ASSERT_TRUE(ended) << ended.error().full();
    EXPECT_EQ(*ended, 101);
}

// Run as root, as here, neither the program nor its web and network
// processes give a thread real-time priority. WebKit makes its message
// threads round-robin when it may; one of them spinning on a lock that a
// normal thread held kept that thread off its CPU and a window opened a
// second late.
TEST_F(DesktopGui, NeitherTheProgramNorTheProcessesItStartsRunARealTimeThread) {
    Program program(*hosts, dir);
    ASSERT_TRUE(program.process);
    program.control.wait_page("main");
    // Shown and answering: its page's process makes its threads real-time,
    // if at all, once it has a visible page.
    EXPECT_EQ(program.snapshot("s.device.name"), R"("Workbench")");

    const auto found = corvane::testing::real_time_threads(program.process->pid());
    EXPECT_TRUE(found.processes.contains("WebKitWebProces") && found.processes.contains("WebKitNetworkPr"))
        << fmt::format("{}", found.processes);
    EXPECT_EQ(found.threads, std::vector<std::string>{});
}

// What the program leaves under a home: every path below it but the
// directories that the test made for it.
std::vector<std::string> left_under(const fs::path& home) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(home))
        if (entry.path() != home / "runtime") out.push_back(entry.path().lexically_relative(home).string());
    return out;
}

// A launch on an account that has never run Corvane that asks only for the
// usage or the version, or names something the program does not know: it
// answers and ends, leaves nothing under its home (no state file, no key, no
// login item) and says not a word on the session bus about an instance.
TEST_F(DesktopGui, UsageVersionAndUnknownArgumentsAnswerAtOnceOnAFreshAccountAndStartNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;  // 0: the answer on standard output, else on standard error
        std::string first_line;
    };
    const std::string usage = "Usage:";
    const std::string version = "Corvane " CORVANE_VERSION;
    int run = 0;
    for (const auto& c : {Case{{"--help"}, 0, usage}, Case{{"-h"}, 0, usage}, Case{{"--version"}, 0, version},
                          Case{{"-v"}, 0, version}, Case{{"--minimized", "--bogus"}, 2, "corvane: Unknown option --bogus"},
                          Case{{"extra"}, 2, "corvane: Unexpected argument extra"}}) {
        SCOPED_TRACE(fmt::format("corvane {}", fmt::join(c.args, " ")));
        const auto home = dir / fmt::format("fresh-{}", ++run);
        fs::create_directories(home / "runtime");
        fs::permissions(home / "runtime", fs::perms::owner_all);
        // Whatever reaches the single-instance name, or a running instance.
        auto monitor = hosts->spawn("a", {"dbus-monitor", "--session", "destination='com.corvane.desktop'",
                                          "arg0='com.corvane.desktop'", "interface='org.corvane.test.Marker'"});
        ASSERT_TRUE(monitor) << monitor.error().full();
        auto& bus = **monitor;
        ASSERT_TRUE(bus.wait_for_line([](const std::string& l) { return l.find("member=NameLost") != std::string::npos; },
                                      testhost::Seconds(20), "the monitor watching"));

        // As a user's terminal starts it: nothing of the tests' own environment.
        std::vector<std::string> argv{
            "sh", "-c",
            "h=$1 p=$2 o=$3 e=$4; shift 4; exec env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME "
            "-u XDG_STATE_HOME -u CORVANE_DATA_DIR -u CORVANE_DISABLE_AUTOSTART HOME=\"$h\" "
            "XDG_RUNTIME_DIR=\"$h/runtime\" \"$p\" \"$@\" >\"$o\" 2>\"$e\"",
            "sh", home.string(), CORVANE_PROGRAM, (dir / "out").string(), (dir / "err").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto launch = hosts->spawn("a", argv);
        ASSERT_TRUE(launch) << launch.error().full();
        auto status = (*launch)->wait(testhost::Seconds(20));
        EXPECT_TRUE(status) << "it did not end: " << status.error().full();
        if (status) {
            EXPECT_EQ(*status, c.status);
        }
        const auto out = read_file(dir / "out"), err = read_file(dir / "err");
        const auto& said = c.status == 0 ? out : err;
        EXPECT_EQ(said.substr(0, said.find('\n')), c.first_line) << "out:\n" << out << "err:\n" << err;
        EXPECT_TRUE((c.status == 0 ? err : out).empty()) << "out:\n" << out << "err:\n" << err;
        if (c.first_line == usage || c.status != 0) {
            for (const char* flag : {"-h, --help", "-v, --version", "--quit", "--minimized", "--request-input-permissions"})
                EXPECT_NE(said.find(flag), std::string::npos) << flag << " is not in the usage:\n" << said;
        }
        EXPECT_EQ(left_under(home), std::vector<std::string>{}) << "it wrote under the fresh home";

        // Every message of the launch is on the bus before the marker is.
        ASSERT_TRUE(hosts->run("a", {"dbus-send", "--session", "--type=signal", "/marker",
                                     "org.corvane.test.Marker.Done"}));
        ASSERT_TRUE(bus.wait_for_line([](const std::string& l) { return l.find("member=Done") != std::string::npos; },
                                      testhost::Seconds(20), "the marker"));
        std::string heard;
        for (const auto& line : bus.lines())
            if (line.find("com.corvane.desktop") != std::string::npos) heard += line + "\n";
        EXPECT_EQ(heard, "") << "it asked for the instance's name, or reached a running instance";
    }
}

}  // namespace
}  // namespace corvane::lib
