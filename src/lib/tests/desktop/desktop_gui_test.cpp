// The real program on a simulated computer (its own network, Avahi, Xvfb,
// window manager and session bus): it starts, shows its page, reaches
// readiness through the permission monitor's real checks, runs a command
// through the real core into the state file, and ends with 0 on SIGTERM.

#include "model/codec/json_value.hpp"
#include "shell/tests/gui/control_client.hpp"
#include "testhost.hpp"

#include <cairo.h>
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

}  // namespace
}  // namespace corvane::lib
