// The real shell on a simulated desktop: its windows read back through X,
// its pages driven through the real web views, its tray driven over D-Bus as
// a tray host would, its notifications received by a server on the bus, and
// its exits. The core behind it is the test application's fake.

#include "base/tests/proc.hpp"
#include "shell/tests/gui/harness.hpp"
#include "shell/tests/gui/window_manager.hpp"
#include "shell/typed_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <cairo.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace corvane::shell::gui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The control request that emits the core's own snapshot, a payload the page
// renders as it is; its computer renamed `name` when one is given.
std::string snapshot_event(App& app, const std::string& name = "") {
    const std::string rename = name.empty() ? "" : "s.device.name = '" + name + "'; ";
    return R"({"op":"emit","event":"corvane://snapshot","payload":)" +
           app.script("main", "const s = await window.__CORVANE__.invoke('get_snapshot', {}); " + rename +
                                  "return JSON.stringify(s)") +
           "}";
}

// ------------------------------------------------------------ reading X

struct Geometry {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    bool mapped = false;
    friend bool operator==(const Geometry&, const Geometry&) = default;
};
std::ostream& operator<<(std::ostream& out, const Geometry& g) {
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y << (g.mapped ? " mapped" : " unmapped");
}

class X {
public:
    explicit X(const std::string& display = Desktop::get().display()) : d_(XOpenDisplay(display.c_str())) {
        // Windows come and go under the test: a request on one that went is no failure.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~X() {
        if (d_) XCloseDisplay(d_);
    }
    Display* display() { return d_; }

    Geometry geometry(unsigned long window) {
        XWindowAttributes a{};
        Geometry g;
        if (!XGetWindowAttributes(d_, window, &a)) return g;
        Window child;
        XTranslateCoordinates(d_, window, DefaultRootWindow(d_), 0, 0, &g.x, &g.y, &child);
        g.width = static_cast<unsigned>(a.width);
        g.height = static_cast<unsigned>(a.height);
        g.mapped = a.map_state == IsViewable;
        return g;
    }
    std::set<std::string> states(unsigned long window) {
        std::set<std::string> out;
        for (Atom atom : atoms(window, "_NET_WM_STATE", XA_ATOM)) {
            char* name = XGetAtomName(d_, atom);
            out.insert(name);
            XFree(name);
        }
        return out;
    }
    std::optional<unsigned long> active_window() {
        auto list = atoms(DefaultRootWindow(d_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        if (list.empty()) return std::nullopt;
        return list.front();
    }
    // The rectangles of the window's input shape.
    int input_rectangles(unsigned long window) {
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(d_, window, ShapeInput, &count, &ordering);
        if (rects) XFree(rects);
        return count;
    }
    std::optional<long> motif_decorations(unsigned long window) {
        auto hints = atoms(window, "_MOTIF_WM_HINTS", AnyPropertyType);
        if (hints.size() < 3 || !(hints[0] & 2)) return std::nullopt;
        return static_cast<long>(hints[2]);
    }
    XSizeHints size_hints(unsigned long window) {
        XSizeHints hints{};
        long supplied = 0;
        XGetWMNormalHints(d_, window, &hints, &supplied);
        return hints;
    }
    // The number of distinct pixel values in the window's area of the screen.
    std::size_t colours(unsigned long window) {
        auto g = geometry(window);
        XImage* image = XGetImage(d_, DefaultRootWindow(d_), g.x, g.y, g.width, g.height, AllPlanes, ZPixmap);
        if (!image) return 0;
        std::set<unsigned long> seen;
        for (unsigned y = 0; y < g.height; y += 3)
            for (unsigned x = 0; x < g.width; x += 3)
                seen.insert(XGetPixel(image, static_cast<int>(x), static_cast<int>(y)));
        XDestroyImage(image);
        return seen.size();
    }
    // The pixel values the screen shows in the rectangle, row by row.
    std::vector<unsigned long> pixels(const Geometry& g) {
        std::vector<unsigned long> out;
        XImage* image = g.width ? XGetImage(d_, DefaultRootWindow(d_), g.x, g.y, g.width, g.height, AllPlanes, ZPixmap)
                                : nullptr;
        if (!image) return out;
        out.reserve(std::size_t{g.width} * g.height);
        for (unsigned y = 0; y < g.height; ++y)
            for (unsigned x = 0; x < g.width; ++x)
                out.push_back(XGetPixel(image, static_cast<int>(x), static_cast<int>(y)));
        XDestroyImage(image);
        return out;
    }
    bool key_down(KeySym sym) {
        char keys[32];
        XQueryKeymap(d_, keys);
        KeyCode code = XKeysymToKeycode(d_, sym);
        return keys[code / 8] & (1 << (code % 8));
    }
    long wm_state(unsigned long window) { return gui::wm_state(d_, window); }
    std::string title(unsigned long window) {
        Atom prop = XInternAtom(d_, "_NET_WM_NAME", False);
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(d_, window, prop, 0, 256, False, XInternAtom(d_, "UTF8_STRING", False), &actual,
                               &format, &count, &after, &data) == Success &&
            data) {
            out.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return out;
    }
    std::optional<unsigned long> transient_for(unsigned long window) {
        ::Window parent = 0;
        if (!XGetTransientForHint(d_, window, &parent)) return std::nullopt;
        return parent;
    }
    // The window manager's client windows, in the order it manages them.
    std::vector<unsigned long> clients() { return atoms(DefaultRootWindow(d_), "_NET_CLIENT_LIST", XA_WINDOW); }
    // A request to the window manager about `window`, as a pager or the
    // window's own title bar makes it.
    void ask_window_manager(unsigned long window, const char* message, std::array<long, 4> data) {
        gui::ask_window_manager(d_, window, message, data);
    }
    long atom(const char* name) { return static_cast<long>(XInternAtom(d_, name, False)); }
    // Brings `window` forward and gives it the focus, as a task bar does.
    void activate(unsigned long window) { ask_window_manager(window, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0}); }
    void press(KeySym sym) {
        KeyCode code = XKeysymToKeycode(d_, sym);
        for (Bool down : {True, False}) XTestFakeKeyEvent(d_, code, down, CurrentTime);
        XFlush(d_);
    }
    // The window as the screen shows it, kept as a PNG under the suite's
    // screens (an artefact to look at, not a check).
    void keep_screen(unsigned long window, const std::string& name) {
        auto g = geometry(window);
        keep(g, pixels(g), name);
    }
    // Pixel values as `pixels` read them, kept the same way.
    static void keep(const Geometry& g, const std::vector<unsigned long>& values, const std::string& name) {
        if (!g.width || values.size() != std::size_t{g.width} * g.height) return;
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(g.width),
                                                              static_cast<int>(g.height));
        auto* data = cairo_image_surface_get_data(surface);
        int stride = cairo_image_surface_get_stride(surface);
        for (unsigned y = 0; y < g.height; ++y)
            for (unsigned x = 0; x < g.width; ++x)
                reinterpret_cast<std::uint32_t*>(data + y * stride)[x] =
                    static_cast<std::uint32_t>(values[std::size_t{y} * g.width + x]);
        cairo_surface_mark_dirty(surface);
        std::filesystem::create_directories(screens());
        cairo_surface_write_to_png(surface, (screens() / (name + ".png")).c_str());
        cairo_surface_destroy(surface);
    }
    static std::filesystem::path screens() { return std::filesystem::current_path() / "screens"; }
    void request_close(unsigned long window) { gui::request_close(d_, window); }
    // The dialog a process shows, once the window manager has taken it on.
    std::optional<unsigned long> dialog_of(pid_t pid) {
        for (const auto& d : client_dialogs(d_))
            if (d.pid == pid) return d.window;
        return std::nullopt;
    }

private:
    std::vector<unsigned long> atoms(unsigned long window, const char* property, Atom type) {
        return property_items(d_, window, property, type);
    }
    Display* d_;
};

// A window's mappings as the X server tells them, on a connection of its
// own: the events queue up from the start of the watch, so a window shown
// only for a moment is seen even by a test that looks late.
class MapWatch {
public:
    explicit MapWatch(unsigned long window) : d_(XOpenDisplay(Desktop::get().display().c_str())), window_(window) {
        if (!d_) return;
        XSelectInput(d_, window, StructureNotifyMask);
        XSync(d_, False);
    }
    ~MapWatch() {
        if (d_) XCloseDisplay(d_);
    }
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    // Waits for the window's next MapNotify (true) or UnmapNotify (false).
    bool next(bool mapped, std::chrono::milliseconds limit = 5s) {
        const int wanted = mapped ? MapNotify : UnmapNotify;
        return eventually(
            [&] {
                while (d_ && XPending(d_)) {
                    XEvent e;
                    XNextEvent(d_, &e);
                    if (e.xany.window != window_) continue;
                    seen_ += e.type == MapNotify ? "map " : e.type == UnmapNotify ? "unmap " : "";
                    if (e.type == wanted) return true;
                }
                return false;
            },
            limit);
    }
    // The mappings seen so far, for a failure's message.
    const std::string& seen() const { return seen_; }

private:
    Display* d_;
    unsigned long window_;
    std::string seen_;
};

// The processes started by `root`, directly or not, whose name begins with `name`.
std::size_t processes_named(pid_t root, std::string_view name) {
    const auto all = corvane::testing::process_stats();
    std::size_t count = 0;
    for (pid_t pid : corvane::testing::tree_of(root, all))
        if (pid != root && all.contains(pid) && all.at(pid).comm.starts_with(name)) ++count;
    return count;
}
std::size_t web_processes(pid_t root) { return processes_named(root, "WebKitWebProces"); }
std::size_t network_processes(pid_t root) { return processes_named(root, "WebKitNetworkPr"); }

class ShellGui : public ::testing::Test {
protected:
    void SetUp() override {
        Desktop::get().clear();
        ASSERT_NE(x.display(), nullptr);
    }
    X x;
};

// ------------------------------------------------------------ start, page, instance

TEST_F(ShellGui, StartsWithItsPageRenderedAndStaysResidentAsOneInstance) {
    if (!page_built()) GTEST_FAIL() << kPageNotBuilt;
    App app;
    auto main = app.xid("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(eventually([&] { return x.geometry(*main).mapped; })) << "the main window is shown";
    auto g = x.geometry(*main);
    EXPECT_EQ(g.width, 760u);
    EXPECT_EQ(g.height, 520u);
    EXPECT_NEAR(g.x, (1920 - 760) / 2, 2) << "centred on the primary monitor";
    auto hints = x.size_hints(*main);
    EXPECT_EQ(hints.min_width, 640);
    EXPECT_EQ(hints.min_height, 460);

    app.wait_page("main");
    const std::string page = R"({"label":"main","origin":"corvane://localhost","root":true,"title":"Corvane"})";
    std::string seen;
    EXPECT_TRUE(eventually([&] {
        seen = app.script("main",
                          "return {title: document.title, root: document.getElementById('root').childElementCount > 0,"
                          " label: window.__CORVANE__.label, origin: location.origin}");
        return seen == page;
    })) << seen;
    // Told what is installed (DejaVu, which the toolkit needs; neither Inter
    // nor another desktop's font is on the test machines), the page's text
    // takes the machine's sans-serif at once.
    EXPECT_EQ(app.script("main", "const f = window.__CORVANE__.fonts; return [f.includes('DejaVu Sans'), "
                                 "f.includes('Inter'), getComputedStyle(document.body).fontFamily]"),
              R"([true,false,"sans-serif"])");
    EXPECT_TRUE(eventually([&] { return x.colours(*main) > 2; }, 5s)) << "the page is drawn, not blank";
    // The page as drawn, kept for a look.
    auto shot = X::screens() / "main-window-page.png";
    std::filesystem::create_directories(X::screens());
    app.call(R"({"op":"snapshot","window":"main","path":)" + std::string("\"") + shot.string() + "\"}");
    EXPECT_TRUE(std::filesystem::exists(shot));
    x.keep_screen(*main, "main-window");

    // Nearby's scanning goes on while the window is shown.
    const char* running = "return document.getAnimations().filter(a => a.playState === 'running').length";
    EXPECT_TRUE(eventually([&] { return app.script("main", running) != "0"; })) << "an endless animation runs";

    // Closing hides; the program goes on, and with no window shown it keeps
    // no page: the web and network processes end.
    const std::string snapshot = snapshot_event(app);
    x.request_close(*main);
    ASSERT_TRUE(eventually([&] { return !x.geometry(*main).mapped; })) << "closing hides the main window";
    EXPECT_FALSE(app.wait_exit(500ms)) << "the program stays resident";
    EXPECT_TRUE(eventually([&] { return web_processes(app.pid()) == 0 && network_processes(app.pid()) == 0; }))
        << web_processes(app.pid()) << " web and " << network_processes(app.pid()) << " network processes are left";
    EXPECT_EQ(app.call(R"({"op":"page","window":"main"})"), "false");
    // What changes meanwhile reaches no page, and is lost to none: a computer
    // found (its snapshot published to nobody), a name changed quietly.
    app.call(snapshot);
    app.call(R"({"op":"discover","name":"Found While Closed"})");
    app.call(R"({"op":"rename_quietly","name":"Renamed While Closed"})");
    EXPECT_EQ(web_processes(app.pid()), 0u) << "an event opens no page";

    // A second launch, even with --minimized, ends at once and brings it
    // back with a fresh page that shows the core as it is now.
    EXPECT_EQ(second_launch(), 0);
    EXPECT_TRUE(eventually([&] { return x.geometry(*main).mapped; })) << "the second launch shows the main window";
    const char* shows = "return [document.querySelector('.local-device strong')?.textContent ?? null, "
                        "[...document.querySelectorAll('.discovery-card')].map(c => c.textContent).join()]";
    std::string shown;
    EXPECT_TRUE(eventually([&] {
        shown = app.script("main", shows);
        return shown.find("Renamed While Closed") != std::string::npos &&
               shown.find("Found While Closed") != std::string::npos;
    })) << "the page opened again shows " << shown;
    EXPECT_TRUE(eventually([&] { return app.script("main", running) != "0"; })) << "shown, it animates again";
    EXPECT_TRUE(eventually([&] { return x.colours(*main) > 2; }, 5s)) << "the page opened again is drawn";
    app.script("main",
               "window.seen = []; await window.__CORVANE__.listen('corvane://snapshot', () => "
               "window.seen.push(1)); return null;");
    app.call(snapshot);
    EXPECT_TRUE(eventually([&] { return app.script("main", "return window.seen.length") == "1"; }))
        << "and it gets snapshots: " << app.script("main", "return window.seen");
    EXPECT_THAT(app.log(), Not(HasSubstr("create\ncreate"))) << "the second launch made no core";
}

// Run as root, as in CI, neither the test program nor its web and network
// processes give a thread real-time priority, as the real program's do not:
// WebKit's message threads, round-robin where allowed, spinning on a lock
// that a normal thread held kept it off its CPU.
TEST_F(ShellGui, NeitherTheProgramNorItsWebAndNetworkProcessesRunARealTimeThread) {
    if (!page_built()) GTEST_FAIL() << kPageNotBuilt;
    App app;
    app.wait_page("main");
    // WebKit makes its threads real-time, if at all, once the page is shown.
    ASSERT_TRUE(eventually([&] { return app.script("main", "return document.readyState") == R"("complete")"; }));
    const auto found = corvane::testing::real_time_threads(app.pid());
    EXPECT_TRUE(found.processes.contains("WebKitWebProces") && found.processes.contains("WebKitNetworkPr"))
        << ::testing::PrintToString(found.processes);
    EXPECT_EQ(found.threads, std::vector<std::string>{});
}

TEST_F(ShellGui, WithoutASessionBusItStartsAsTheOnlyInstance) {
    App app({}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-bus"}});
    auto main = app.xid("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(eventually([&] { return x.geometry(*main).mapped; }));
    app.wait_page("main");
    EXPECT_EQ(app.script("main", "return (await window.__CORVANE__.invoke('get_snapshot', {})).device.name"),
              R"("Test Computer")");
    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

TEST_F(ShellGui, InAWaylandSessionItRunsOnXWayland) {
    // A session that asks GTK programs for Wayland, where no compositor
    // answers: the program's windows still open, on the X display.
    App app({}, {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-corvane-none"}, {"GDK_BACKEND", "wayland"}});
    auto main = app.xid("main");
    ASSERT_TRUE(main) << app.output();
    EXPECT_TRUE(eventually([&] { return x.geometry(*main).mapped; }));
    app.wait_page("main");
}

TEST_F(ShellGui, AFailedSetupStepSaysWhyInFullInADialogOfItsOwnAndEndsTheLaunchWithStatus101) {
    const std::string failed = "Failed to setup app: error encountered during setup hook: ";
    // A tray icon that cannot be written: a directory where the file goes.
    const auto runtime = Desktop::get().dir() / "runtime-tray-fails";
    const auto icon = runtime / "corvane" / "corvane-tray.svg";
    std::filesystem::create_directories(icon);
    struct Case {
        const char* step;
        std::map<std::string, std::string> env;
        ::testing::Matcher<std::string> output;
    };
    const Case cases[] = {
        {"create",
         {{"CORVANE_TEST_FAIL", "create"}},
         HasSubstr(failed +
                   "could not restrict Corvane data-directory permissions: /home/test/.config/corvane: "
                   "Read-only file system\n")},
        {"start", {{"CORVANE_TEST_FAIL", "start"}}, HasSubstr(failed + "could not start local discovery: address in use\n")},
        {"tray",
         {{"XDG_RUNTIME_DIR", runtime.string()}},
         AllOf(HasSubstr(failed + "the tray icon could not be written: "), HasSubstr(icon.string()),
               HasSubstr("Is a directory\n"))},
    };
    for (const auto& c : cases) {
        // A core thread publishes all the time, while the launch ends too.
        auto env = c.env;
        env["CORVANE_TEST_EMIT_BUSILY"] = "1";
        App app({}, env, /*resident=*/false);
        // The program's own dialog tells the user, and the launch waits for it.
        std::optional<unsigned long> dialog;
        ASSERT_TRUE(eventually([&] { return (dialog = x.dialog_of(app.pid())) && x.geometry(*dialog).mapped; }, 20s))
            << c.step << ": no dialog\n"
            << app.output();
        EXPECT_EQ(x.title(*dialog), "Corvane") << c.step;
        if (c.step == std::string_view("create") && eventually([&] { return x.colours(*dialog) > 2; }, 2s))
            x.keep_screen(*dialog, "start-failure-dialog");
        EXPECT_FALSE(app.wait_exit(0ms)) << c.step << ": the launch ended under its dialog";
        x.request_close(*dialog);
        EXPECT_EQ(app.wait_exit(), 101) << c.step;
        EXPECT_THAT(app.output(), c.output) << c.step;
    }

    // A display that goes while the dialog waits ends the launch as failed.
    {
        PrivateDisplay display;
        App app({}, {{"DISPLAY", display.name()}, {"CORVANE_TEST_FAIL", "start"}}, /*resident=*/false);
        ASSERT_TRUE(eventually([&] { return app.output().find(failed) != std::string::npos; }, 20s)) << app.output();
        display.stop();
        EXPECT_EQ(app.wait_exit(), 101) << app.output();
    }

    // Without a display there is no dialog to wait for.
    std::string output;
    EXPECT_EQ(run_app({}, {{"DISPLAY", ""}, {"CORVANE_TEST_FAIL", "create"}}, &output), 101) << output;
    EXPECT_THAT(output, HasSubstr("error while building Corvane: cannot open the display\n"));
}

TEST_F(ShellGui, TheLoginItemIsRegisteredAtStartUnlessTheEnvironmentSaysNo) {
    auto entry = Desktop::get().dir() / "config" / "autostart" / "com.corvane.desktop.desktop";
    struct Case {
        std::map<std::string, std::string> env;
        bool registered;
    };
    for (const auto& c : {Case{{{"CORVANE_TEST_RUN_AT_STARTUP", "1"}, {"CORVANE_DISABLE_AUTOSTART", ""}}, false},
                          Case{{}, false}, Case{{{"CORVANE_TEST_RUN_AT_STARTUP", "1"}}, true}}) {
        std::filesystem::remove(entry);
        App app({}, c.env);
        app.wait_page("main");
        EXPECT_EQ(std::filesystem::exists(entry), c.registered);
    }
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(text, HasSubstr(std::string("Exec=") + SHELL_TEST_APP + " --minimized\n"));
}

// Whether the process has mapped the web engine's library.
bool maps_web_engine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string maps((std::istreambuf_iterator<char>(in)), {});
    return maps.find("libwebkit2gtk-4.1.so") != std::string::npos;
}

TEST_F(ShellGui, MinimizedLaunchesAndMinimizingHideTheMainWindow) {
    {
        App app({"--minimized"});
        auto main = app.xid("main");
        ASSERT_TRUE(main);
        EXPECT_TRUE(eventually([&] { return app.call(R"({"op":"ready"})") == "true" && !x.geometry(*main).mapped; }))
            << "hidden once every permission is granted";
        EXPECT_FALSE(maps_web_engine(app.pid())) << "a program waiting with no page has not loaded the web engine";
        app.call(R"({"op":"show_main"})");
        app.wait_page("main");
        EXPECT_TRUE(x.geometry(*main).mapped) << "the first page opens with the engine loaded then";
        EXPECT_TRUE(maps_web_engine(app.pid()));
    }
    {
        App app({"--minimized"}, {{"CORVANE_TEST_PERMISSIONS", "missing"}});
        auto main = app.xid("main");
        ASSERT_TRUE(main);
        EXPECT_TRUE(eventually([&] { return x.geometry(*main).mapped; })) << "a permission missing, it shows its window";
        app.wait_page("main");
    }
    App app;
    auto main = app.xid("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(eventually([&] { return x.geometry(*main).mapped; }));
    XIconifyWindow(x.display(), *main, DefaultScreen(x.display()));
    XFlush(x.display());
    EXPECT_TRUE(eventually([&] { return !x.geometry(*main).mapped; })) << "a minimized main window is hidden";
    app.call(R"({"op":"show_main"})");
    EXPECT_TRUE(eventually([&] { return x.geometry(*main).mapped; })) << "and comes back restored";
}

TEST_F(ShellGui, ALaunchWithoutMinimizedShowsTheMainWindowWhenEveryPermissionIsReadyAtOnce) {
    // The set-up's last step finds every permission granted, as it does here
    // (the checks take milliseconds).
    App app({}, {{"CORVANE_TEST_READY_AT_START", "1"}});
    auto main = app.xid("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(app.call(R"({"op":"ready"})"), "true");
    EXPECT_TRUE(eventually([&] { return x.geometry(*main).mapped; })) << "a launch from the menu shows its window";
    app.wait_page("main");
    EXPECT_TRUE(x.geometry(*main).mapped);
}

TEST_F(ShellGui, WithoutATrayHostTheMainWindowIsMinimizedNeverHidden) {
    PrivateBus bus;  // a session bus with no tray host, as GNOME's
    App app({"--minimized"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    auto main = app.xid("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(eventually([&] { return app.call(R"({"op":"ready"})") == "true" && x.wm_state(*main) == kMinimized; }))
        << "a minimized launch starts minimized, on the task bar: state " << x.wm_state(*main);
    EXPECT_THAT(app.output(), Not(HasSubstr("CRITICAL"))) << "no toolkit assertion at start";
    auto shown = [&] { return x.wm_state(*main) == kNormal && x.geometry(*main).mapped; };
    app.call(R"({"op":"show_main"})");
    ASSERT_TRUE(eventually(shown));
    app.wait_page("main");
    x.request_close(*main);
    EXPECT_TRUE(eventually([&] { return x.wm_state(*main) == kMinimized; })) << "closing minimizes it";
    {
        SCOPED_TRACE("minimized, it has no page; restored, a fresh one shows the newest state");
        EXPECT_TRUE(eventually([&] { return web_processes(app.pid()) == 0 && network_processes(app.pid()) == 0; }))
            << web_processes(app.pid()) << " web and " << network_processes(app.pid()) << " network processes";
        app.call(R"({"op":"rename_quietly","name":"Newest"})");
        app.call(R"({"op":"discover","name":"Found Minimized"})");
        // Restored from the task bar, as its user does: by the window manager, not by the program.
        x.activate(*main);
        ASSERT_TRUE(eventually(shown));
        // The name itself, without the separator read after it.
        const char* seen = "return [document.querySelector('.local-device strong')?.firstChild?.textContent ?? null, "
                           "[...document.querySelectorAll('.discovery-card strong')].map((e) => e.textContent)]";
        EXPECT_TRUE(eventually([&] { return app.script("main", seen) == R"(["Newest",["Found Minimized"]])"; }))
            << app.script("main", seen);
        x.request_close(*main);
        ASSERT_TRUE(eventually([&] { return x.wm_state(*main) == kMinimized; }));
    }
    {
        SCOPED_TRACE("a tray host comes");
        BusServices host(bus.address(), {.notifications = false});
        ASSERT_TRUE(eventually([&] { return host.tray_item().has_value(); })) << "the item registers with it";
        app.call(R"({"op":"show_main"})");
        ASSERT_TRUE(eventually(shown));
        x.request_close(*main);
        EXPECT_TRUE(eventually([&] { return x.wm_state(*main) == kWithdrawn && !x.geometry(*main).mapped; }))
            << "hidden while the tray shows the item: state " << x.wm_state(*main);
    }
    EXPECT_TRUE(eventually([&] { return x.wm_state(*main) == kMinimized; }))
        << "the tray host gone, the hidden window comes back minimized: state " << x.wm_state(*main);
}

// ------------------------------------------------------------ commands and events

TEST_F(ShellGui, PagesReachEveryKindOfCommandAndReceiveEvents) {
    App app;
    app.wait_page("main");
    auto out = app.script("main", R"(
        const B = window.__CORVANE__, out = {};
        const failed = async (name, args) => { try { await B.invoke(name, args); return 'answered'; } catch (e) { return e; } };
        out.snapshot = (await B.invoke('get_snapshot', {})).device.name;
        const seen = [];
        const unlisten = await B.listen('corvane://snapshot', (p) => seen.push(p.device.name));
        out.rename = await B.invoke('rename_device', {name: 'Renamed'});
        out.seenBeforeAnswer = seen.slice();
        out.window = await B.invoke('show_main_window', {});
        out.recheck = await B.invoke('recheck_permissions', {});
        out.pulseReady = await B.invoke('edge_pulse_ready', {});
        out.toggle = await failed('toggle_pip_fullscreen', {});
        out.capability = await failed('request_capability', {capabilityId: 'camera'});
        out.badArgs = await failed('rename_group', {});
        out.unknown = await failed('no_such_command', {});
        out.denied = await failed('plugin:window|set_title', {title: 'x'});
        await unlisten();
        return out;)");
    EXPECT_EQ(out, R"({"badArgs":"invalid args `name` for command `rename_group`: command rename_group missing )"
                   R"(required key name","capability":"Unknown capability: camera","denied":"Command )"
                   R"(plugin:window|set_title not allowed by ACL","pulseReady":null,"recheck":null,"rename":null,)"
                   R"("seenBeforeAnswer":["Renamed"],"snapshot":"Test Computer","toggle":)"
                   R"("Remote view is not open","unknown":"Command no_such_command not found","window":null})");
    EXPECT_THAT(app.log(), HasSubstr("rename_device(Renamed)"));

    // Answers by the thousand to one page, as a busy page asks, 50 at a time:
    // each carries its own value. Asked in parts, each within the control
    // socket's limit on a loaded machine under the sanitizer.
    int same = 0;
    for (int part = 0; part < 6; ++part)
        same += std::atoi(app.script("main", R"(
            let same = 0;
            for (let i = 0; i < 10; ++i)
                for (const s of await Promise.all(Array.from({length: 50}, () => window.__CORVANE__.invoke('get_snapshot', {}))))
                    if (s.device.name === 'Renamed') ++same;
            return same;)")
                              .c_str());
    EXPECT_EQ(same, 3000);

    // Events from the native side reach every listening page, whatever its window.
    app.call(R"({"op":"show_approval"})");
    ASSERT_TRUE(eventually([&] { return app.xid("approval").has_value(); }));
    app.wait_page("approval");
    for (const char* window : {"main", "approval"})
        app.script(window,
                   "window.cursors = []; await window.__CORVANE__.listen('corvane://cursor', (p) => "
                   "window.cursors.push(p)); return null;");
    app.call(
        R"({"op":"emit","event":"corvane://cursor","payload":"{\"leaseId\":\"l1\",\"x\":0.5,\"y\":0.25,\"visible\":true}"})");
    for (const char* window : {"main", "approval"})
        EXPECT_TRUE(eventually([&] {
            return app.script(window, "return window.cursors") ==
                   R"([{"leaseId":"l1","visible":true,"x":0.5,"y":0.25}])";
        })) << window;

    // Permissions missing: the gate refuses, a denial still goes through.
    app.call(R"({"op":"permissions","screen":false})");
    ASSERT_TRUE(eventually([&] { return app.call(R"({"op":"ready"})") == "false"; }, 10s));
    EXPECT_EQ(app.script("main",
                         "try { await window.__CORVANE__.invoke('rename_group', {name: 'x'}); return 'ran' }"
                         " catch (e) { return e }"),
              R"("Complete system permissions before using Corvane")");
    EXPECT_EQ(
        app.script("main",
                   "return await window.__CORVANE__.invoke('respond_to_join', {requestId: 'r', approved: false})"),
        "null");
    EXPECT_THAT(app.log(), AllOf(Not(HasSubstr("rename_group(x)")), HasSubstr("respond_to_join(r, false)")));
}

// ------------------------------------------------------------ windows

TEST_F(ShellGui, WindowsHaveTheirSizesPlacesAndStates) {
    // A request waits: the popup comes up once its page shows it.
    App app({}, {{"CORVANE_TEST_JOIN_REQUESTS", "Studio"}});
    // Before the first check finds everything ready the popup gives way to the main window.
    ASSERT_TRUE(eventually([&] { return app.call(R"({"op":"ready"})") == "true"; }));
    app.call(R"({"op":"show_approval"})");
    std::optional<unsigned long> approval;
    ASSERT_TRUE(eventually([&] { return (approval = app.xid("approval")) && x.geometry(*approval).mapped; }));
    EXPECT_EQ(x.geometry(*approval), (Geometry{1920 - 22 - 390, 22, 390, 292, true}));
    EXPECT_TRUE(eventually([&] { return x.states(*approval).contains("_NET_WM_STATE_ABOVE"); }, 2s));
    EXPECT_EQ(x.motif_decorations(*approval), 0) << "undecorated";
    EXPECT_TRUE(eventually([&] { return x.active_window() == approval; })) << "the approval window takes the focus";

    app.call(R"({"op":"show_pip","fullscreen":false})");
    std::optional<unsigned long> pip;
    ASSERT_TRUE(eventually([&] { return (pip = app.xid("pip")) && x.geometry(*pip).mapped; }));
    EXPECT_EQ(x.geometry(*pip), (Geometry{1920 - 22 - 440, 1080 - 22 - 278, 440, 278, true}));
    EXPECT_TRUE(eventually([&] { return x.states(*pip).contains("_NET_WM_STATE_ABOVE"); }, 2s));
    EXPECT_NE(x.active_window(), pip) << "the remote view never takes the focus when it opens";
    EXPECT_EQ(x.size_hints(*pip).min_width, 280);
    if (eventually([&] { return x.colours(*pip) > 2; }, 5s)) x.keep_screen(*pip, "remote-view-window");

    EXPECT_EQ(app.call(R"({"op":"toggle_pip"})"), "true");
    EXPECT_TRUE(eventually([&] { return x.states(*pip).contains("_NET_WM_STATE_FULLSCREEN"); }));
    EXPECT_TRUE(eventually([&] { return x.geometry(*pip) == Geometry{0, 0, 1920, 1080, true}; }));
    EXPECT_EQ(app.call(R"({"op":"toggle_pip"})"), "false");
    EXPECT_TRUE(eventually([&] { return !x.states(*pip).contains("_NET_WM_STATE_FULLSCREEN"); }));

    // Closed and opened again before the first close is carried out: a new window stays.
    app.call(R"({"op":"reopen_pip"})");
    std::optional<unsigned long> again;
    EXPECT_TRUE(eventually([&] { return (again = app.xid("pip")) && again != pip && x.geometry(*again).mapped; }))
        << "the remote view is gone";

    app.call(R"({"op":"hide_pip"})");
    EXPECT_TRUE(eventually([&] { return !app.xid("pip"); })) << "the remote view closes";
    // A view can end between a test's two requests: a probe of its window then answers null.
    EXPECT_EQ(app.probe("pip", "return true"), "null");
    // Or before its page even began to load: WebKit then drops the script
    // with the view, and the control socket still answers it.
    bool went = false;
    for (int attempt = 0; attempt < 5 && !went; ++attempt) {
        auto answers = app.together({R"({"op":"show_pip","fullscreen":false})",
                                     R"({"op":"call","window":"pip","script":"return true"})", R"({"op":"hide_pip"})"});
        went = std::ranges::any_of(answers, [](const auto& a) { return a.find(kWindowWent) != std::string::npos; });
        ASSERT_TRUE(eventually([&] { return !app.xid("pip"); }));
    }
    EXPECT_TRUE(went) << "the script never reached the new view before it closed";
    // The approval page closes its own window after an answer.
    app.wait_page("approval");
    EXPECT_TRUE(app.act("approval", "window.close(); return true;"));
    EXPECT_TRUE(eventually([&] { return !app.xid("approval"); })) << "the approval window closes";
    EXPECT_EQ(app.failure(R"({"op":"toggle_pip"})"), "Remote view is not open");
}

// The four windows as they are drawn, kept under `prefix` (artefacts to
// look at): each once its page shows its own content.
void keep_four_windows(App& app, X& x, const std::string& prefix) {
    ASSERT_TRUE(eventually([&] { return app.call(R"({"op":"ready"})") == "true"; }));
    app.call(R"({"op":"show_approval"})");
    app.call(R"({"op":"show_pip","fullscreen":false})");
    const auto keep = [&](const std::string& label, unsigned long w, const std::string& content) {
        EXPECT_TRUE(eventually([&] {
            return app.script(label, "return !!document.querySelector('" + content + "')") == "true";
        })) << label;
        if (eventually([&] { return x.colours(w) > 40; }, 5s)) x.keep_screen(w, prefix + "-" + label);
    };
    for (const auto& [label, content] : {std::pair{"main", ".app-shell"}, std::pair{"approval", ".approval-card"},
                                         std::pair{"pip", ".pip-view"}}) {
        std::optional<unsigned long> w;
        ASSERT_TRUE(eventually([&] { return (w = app.xid(label)) && x.geometry(*w).mapped; })) << label;
        app.wait_page(label);
        keep(label, *w, content);
    }
    auto pulse = app.xid("clipboard-pulse");
    ASSERT_TRUE(pulse);
    app.wait_page("clipboard-pulse");
    MapWatch watch(*pulse);
    app.call(R"({"op":"pulse","event":"corvane://connection-pulse","direction":"right","ms":4000,)"
             R"("payload":"{\"peerDeviceId\":\"b\",\"peerName\":\"Studio\",\"direction\":\"right\"}"})");
    ASSERT_TRUE(watch.next(true));
    keep("clipboard-pulse", *pulse, ".connection-pulse");
}

TEST_F(ShellGui, PagesFollowTheDesktopsTextSizeAndNoWindowOutgrowsItsMonitor) {
    if (!page_built()) GTEST_FAIL() << kPageNotBuilt;
    {
        SCOPED_TRACE("GDK_SCALE=2 on a 1280x720 screen");
        PrivateDisplay small;
        X there(small.name());
        App app({}, {{"DISPLAY", small.name()}, {"GDK_SCALE", "2"}});
        auto main = app.xid("main");
        ASSERT_TRUE(main);
        ASSERT_TRUE(eventually([&] { return there.geometry(*main).mapped; }));
        const auto g = there.geometry(*main);
        EXPECT_LE(g.width, 1280u) << g;
        EXPECT_LE(g.height, 720u) << g;
        EXPECT_GE(g.x, 0) << g;
        EXPECT_GE(g.y, 0) << g;
        app.wait_page("main");
        if (eventually([&] { return there.colours(*main) > 2; }, 5s)) there.keep_screen(*main, "scale-2-small-screen-main");
    }
    {
        SCOPED_TRACE("a text size of 150 %");
        // As a desktop without a settings daemon says it: the X resource
        // Xft.dpi, which GTK reads as it starts (a daemon's Xft/DPI is the same).
        const std::map<std::string, std::string> on{{"DISPLAY", Desktop::get().display()}};
        ASSERT_EQ(run_command({"sh", "-c", "echo 'Xft.dpi: 144' | xrdb -merge"}, on), 0);
        App app({}, {{"CORVANE_TEST_JOIN_REQUESTS", "Studio"}});
        auto main = app.xid("main");
        struct Forget {
            std::map<std::string, std::string> on;
            ~Forget() { run_command({"xrdb", "-remove"}, on); }
        } forget{on};
        ASSERT_TRUE(main);
        ASSERT_TRUE(eventually([&] { return x.geometry(*main).mapped; }));
        EXPECT_EQ(x.geometry(*main).width, 1140u) << "the window grows with the text";
        EXPECT_EQ(x.geometry(*main).height, 780u);
        app.wait_page("main");
        // The page keeps its own sizes, zoomed: it lays out in 760 of its pixels.
        EXPECT_TRUE(eventually([&] { return app.script("main", "return window.innerWidth") == "760"; }))
            << app.script("main", "return window.innerWidth");
        keep_four_windows(app, x, "text-150");
        // The desktop's text size changes: the pages follow it at once (WebKit
        // zooms by it, and nothing of the program's adds to that).
        app.call(R"({"op":"text_scale","dpi":98304})");
        EXPECT_TRUE(eventually([&] { return app.script("main", "return window.innerWidth") == "1140"; }))
            << app.script("main", "return window.innerWidth");
    }
    {
        SCOPED_TRACE("GDK_SCALE=2 on the two 1920x1080 monitors");
        App app({}, {{"GDK_SCALE", "2"}, {"CORVANE_TEST_JOIN_REQUESTS", "Studio"}});
        auto main = app.xid("main");
        ASSERT_TRUE(main);
        ASSERT_TRUE(eventually([&] { return x.geometry(*main).mapped; }));
        EXPECT_EQ(x.geometry(*main).width, 1520u);
        keep_four_windows(app, x, "scale-2");
    }
}

// A panel along the bottom of the screen that keeps `height` pixels of it
// for itself, as a desktop's task bar does: the work area ends above it.
class Panel {
public:
    Panel(X& x, long height) : d_(x.display()) {
        const int width = DisplayWidth(d_, DefaultScreen(d_)), bottom = DisplayHeight(d_, DefaultScreen(d_));
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, bottom - static_cast<int>(height),
                                      static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0, 0x404040);
        Atom dock = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(d_, window_, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&dock), 1);
        long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1};
        XChangeProperty(d_, window_, XInternAtom(d_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
        XSizeHints place{};
        place.flags = USPosition | USSize;
        place.y = bottom - static_cast<int>(height);
        place.width = width;
        place.height = static_cast<int>(height);
        XSetWMNormalHints(d_, window_, &place);
        XMapWindow(d_, window_);
        XSync(d_, False);
    }
    ~Panel() {
        XDestroyWindow(d_, window_);
        XSync(d_, False);
    }
    // Mapped once more, for a window manager that missed it while starting.
    void remap() {
        XUnmapWindow(d_, window_);
        XMapWindow(d_, window_);
        XSync(d_, False);
    }

private:
    Display* d_;
    Window window_;
};

TEST_F(ShellGui, OnASmallScreenAtDoubleScaleTheMainWindowAndItsMinimumFitTheWorkAreaWithTheFrame) {
    for (const char* how : {"GDK_SCALE=2", "Xft.dpi 192"}) {
        SCOPED_TRACE(how);
        PrivateDisplay small(/*window_manager=*/true);
        X there(small.name());
        Panel panel(there, 40);
        const std::map<std::string, std::string> on{{"DISPLAY", small.name()}};
        std::vector<unsigned long> work;
        const auto taken = [&] {
            work = gui::property_items(there.display(), DefaultRootWindow(there.display()), "_NET_WORKAREA",
                                       XA_CARDINAL);
            return work.size() >= 4 && work[3] == 680;
        };
        for (int tries = 0; tries < 6 && !eventually(taken, 5s); ++tries) panel.remap();
        ASSERT_TRUE(taken()) << "the panel's strut makes the work area 1280x680: " << ::testing::PrintToString(work);
        std::map<std::string, std::string> env{{"DISPLAY", small.name()}};
        if (std::string_view(how) == "GDK_SCALE=2") env["GDK_SCALE"] = "2";
        else ASSERT_EQ(run_command({"sh", "-c", "echo 'Xft.dpi: 192' | xrdb -merge"}, on), 0);
        App app({}, env);
        auto main = app.xid("main");
        ASSERT_TRUE(main);
        // left, right, top, bottom
        std::vector<unsigned long> frame;
        Geometry g;
        auto framed = [&] {
            g = there.geometry(*main);
            frame = gui::property_items(there.display(), *main, "_NET_FRAME_EXTENTS", XA_CARDINAL);
            if (!g.mapped || frame.size() != 4) return false;
            const long left = g.x - static_cast<long>(frame[0]), top = g.y - static_cast<long>(frame[2]);
            const long right = g.x + g.width + frame[1], bottom = g.y + g.height + frame[3];
            return left >= static_cast<long>(work[0]) && top >= static_cast<long>(work[1]) &&
                   right <= static_cast<long>(work[0] + work[2]) && bottom <= static_cast<long>(work[1] + work[3]);
        };
        EXPECT_TRUE(eventually(framed, 20s)) << g << " with its frame " << ::testing::PrintToString(frame)
                                            << " is not inside the work area " << ::testing::PrintToString(work);
        const auto hints = there.size_hints(*main);
        ASSERT_EQ(frame.size(), 4u);
        EXPECT_LE(static_cast<unsigned long>(hints.min_width) + frame[0] + frame[1], work[2]);
        EXPECT_LE(static_cast<unsigned long>(hints.min_height) + frame[2] + frame[3], work[3])
            << "a window of its least size would still reach under the panel";
        app.wait_page("main");
        // Drawn past its opening placeholder.
        if (eventually([&] { return app.script("main", "return !document.querySelector('.app-loading')") == "true"; }) &&
            eventually([&] { return there.colours(*main) > 40; }, 10s))
            there.keep_screen(DefaultRootWindow(there.display()),
                              std::string("small-screen-main-") + (std::string_view(how) == "GDK_SCALE=2" ? "scale-2" : "192-dpi"));
        if (std::string_view(how) != "GDK_SCALE=2") run_command({"xrdb", "-remove"}, on);
    }
}

TEST_F(ShellGui, TheMainWindowDoesNotMaximize) {
    App app;
    auto main = app.xid("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(eventually([&] { return x.geometry(*main).mapped; }));
    // Maximize as the title bar's button or a double click on it asks it;
    // then a request whose effect shows that the first has been dealt with.
    x.ask_window_manager(*main, "_NET_WM_STATE",
                         {1, x.atom("_NET_WM_STATE_MAXIMIZED_VERT"), x.atom("_NET_WM_STATE_MAXIMIZED_HORZ"), 1});
    x.ask_window_manager(*main, "_NET_WM_STATE", {1, x.atom("_NET_WM_STATE_ABOVE"), 0, 1});
    ASSERT_TRUE(eventually([&] { return x.states(*main).contains("_NET_WM_STATE_ABOVE"); }));
    EXPECT_TRUE(eventually(
        [&] {
            auto g = x.geometry(*main);
            auto states = x.states(*main);
            return g.width == 760 && g.height == 520 && !states.contains("_NET_WM_STATE_MAXIMIZED_VERT") &&
                   !states.contains("_NET_WM_STATE_MAXIMIZED_HORZ");
        },
        5s))
        << x.geometry(*main);
}

// Two pixel values the eye cannot tell apart (24-bit colour).
bool alike(unsigned long a, unsigned long b) {
    for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 12) return false;
    return true;
}

TEST_F(ShellGui, TheApprovalPopupComesUpWhollyDrawnWithRoundCornersAndItsShadowWithAndWithoutACompositor) {
    for (bool composited : {true, false}) {
        SCOPED_TRACE(composited ? "with a compositor" : "without a compositor");
        std::optional<PrivateDisplay> plain;
        if (!composited) plain.emplace(/*window_manager=*/true);
        const std::string display = composited ? Desktop::get().display() : plain->name();
        // A light desk, on which black corners would show.
        if (plain) {
            ASSERT_EQ(run_command({"xsetroot", "-solid", "#c8ccd4"}, {{"DISPLAY", display}}), 0);
        }
        X there(display);
        App app({}, {{"DISPLAY", display}, {"CORVANE_TEST_JOIN_REQUESTS", "Studio"}});
        ASSERT_TRUE(eventually([&] { return app.call(R"({"op":"ready"})") == "true"; }));
        // A desk that stays still: the main window out of the way.
        app.wait_page("main");
        const auto main = app.xid("main");
        ASSERT_TRUE(main);
        // The page goes with its window: its script may not answer.
        ASSERT_TRUE(app.act("main", "await window.__CORVANE__.invoke('hide_main_window', {}); return true"));
        ASSERT_TRUE(eventually([&] { return !there.geometry(*main).mapped; }));
        // With no window shown no page is left: the popup's is made alone, in a web process of its own.
        ASSERT_TRUE(eventually([&] { return app.call(R"({"op":"page","window":"main"})") == "false"; }));
        std::this_thread::sleep_for(500ms);
        const Geometry screen{0, 0, static_cast<unsigned>(DisplayWidth(there.display(), 0)),
                              static_cast<unsigned>(DisplayHeight(there.display(), 0)), true};
        const auto before = there.pixels(screen);
        app.call(R"({"op":"show_approval"})");
        // The first frame the screen shows of it: every frame is looked at
        // from the moment it maps until something of it differs from the desk.
        std::optional<unsigned long> window;
        Geometry g;
        std::vector<unsigned long> first;
        auto behind = [&](unsigned x, unsigned y) { return before[(g.y + y) * screen.width + (g.x + x)]; };
        for (const auto end = std::chrono::steady_clock::now() + 20s;
             first.empty() && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(2ms)) {
            if (!window) window = app.xid("approval");
            if (!window || !(g = there.geometry(*window)).mapped || g.width != 390) continue;
            auto now = there.pixels(g);
            std::size_t changed = 0;
            for (unsigned y = 0; y < g.height; ++y)
                for (unsigned x = 0; x < g.width; ++x) changed += !alike(now[y * g.width + x], behind(x, y));
            if (changed >= now.size() / 20) first = std::move(now);
        }
        ASSERT_FALSE(first.empty()) << "the popup never showed";
        X::keep(g, first, composited ? "approval-first-paint" : "approval-first-paint-no-compositor");
        std::set<unsigned long> inside;
        for (unsigned y = 40; y < g.height - 40; y += 2)
            for (unsigned x = 40; x < g.width - 40; x += 2) inside.insert(first[y * g.width + x]);
        EXPECT_GT(inside.size(), 40u) << "the first frame is an empty card";
        // Round corners on the desk, and a shadow that fades out inside the window.
        std::size_t off_edge = 0;
        for (unsigned x = 0; x < g.width; ++x)
            for (unsigned y : {0u, g.height - 1}) off_edge += !alike(first[y * g.width + x], behind(x, y));
        for (unsigned y = 0; y < g.height; ++y)
            for (unsigned x : {0u, g.width - 1}) off_edge += !alike(first[y * g.width + x], behind(x, y));
        for (auto [x, y] : {std::pair{12u, 12u}, {g.width - 13, 12u}, {12u, g.height - 13}, {g.width - 13, g.height - 13}})
            off_edge += !alike(first[y * g.width + x], behind(x, y));
        EXPECT_EQ(off_edge, 0u) << "the window's edge or a corner outside its card is not the desk behind it";
    }
}

TEST_F(ShellGui, TwoJoinRequestsAreAnsweredOneAfterTheOtherEachInItsApprovalWindow) {
    if (!page_built()) GTEST_FAIL() << kPageNotBuilt;
    App app({}, {{"CORVANE_TEST_JOIN_REQUESTS", "Studio,Attic"}});
    ASSERT_TRUE(eventually([&] { return app.call(R"({"op":"ready"})") == "true"; }));
    app.call(R"({"op":"show_approval"})");  // as the core does when a request comes in
    for (std::string name : {"Studio", "Attic"}) {
        SCOPED_TRACE(name);
        std::optional<unsigned long> window;
        const std::string shows = "return document.querySelector('.approval-card')?.textContent.includes('" + name +
                                  "') ?? false";
        ASSERT_TRUE(eventually(
            [&] {
                window = app.xid("approval");
                if (!window || !x.geometry(*window).mapped) return false;
                app.wait_page("approval");
                return app.script("approval", shows) == "true";
            },
            15s))
            << "no approval window shows the request";
        EXPECT_EQ(x.geometry(*window), (Geometry{1920 - 22 - 390, 22, 390, 292, true})) << "in its corner";
        if (name == "Studio" && eventually([&] { return x.colours(*window) > 2; }, 5s))
            x.keep_screen(*window, "approval-window");
        // The answer closes the window, which may take the script's own answer with it.
        ASSERT_TRUE(app.act("approval",
                            "const b = document.querySelector('.approval-card__actions .button--primary');"
                            "if (!b) return false; b.click(); return true;"));
        ASSERT_TRUE(eventually([&] { return app.xid("approval") != window; })) << "the answered window goes";
    }
    EXPECT_TRUE(eventually([&] { return !app.xid("approval"); })) << "none is left once no request waits";
    EXPECT_THAT(app.log(), AllOf(HasSubstr("respond_to_join(r1, true)"), HasSubstr("respond_to_join(r2, true)")));
}

TEST_F(ShellGui, APagesQuestionIsAskedInTheProgramsOwnDialogModalToItsWindow) {
    App app;
    auto main = app.xid("main");
    ASSERT_TRUE(main);
    app.wait_page("main");
    for (auto [key, answer] : {std::pair{XK_Return, "true"}, std::pair{XK_Escape, "false"}}) {
        SCOPED_TRACE(answer);
        // The user's key asks the page's question, and the page waits on it
        // (a script of the test would wait with it for its answer).
        app.script("main",
                   "window.answer = null; document.addEventListener('keydown', (e) => { if (e.key === 'F2') "
                   "window.answer = confirm('Disconnect Desk from Quiet Orbit?'); }, {once: true}); return null;");
        x.activate(*main);
        ASSERT_TRUE(eventually([&] { return x.active_window() == *main; }));
        x.press(XK_F2);
        std::optional<unsigned long> box;
        ASSERT_TRUE(eventually([&] {
            for (auto c : x.clients())
                if (c != *main && x.transient_for(c) == *main && x.geometry(c).mapped) box = c;
            return box.has_value();
        })) << "no dialog of the main window";
        EXPECT_EQ(x.title(*box), "Corvane");
        EXPECT_TRUE(eventually([&] { return x.states(*box).contains("_NET_WM_STATE_MODAL"); }, 2s));
        ASSERT_TRUE(eventually([&] { return x.active_window() == box; })) << "the question has the focus";
        if (key == XK_Return && eventually([&] { return x.colours(*box) > 2; }, 5s))
            x.keep_screen(*box, "leave-confirmation");
        x.press(key);
        EXPECT_TRUE(eventually([&] { return !x.geometry(*box).mapped; }));
        EXPECT_EQ(app.script("main", "return window.answer"), answer);
    }
}

TEST_F(ShellGui, TheEdgePulseCoversTheFacingMonitorAndHidesAfterItsTime) {
    if (!page_built()) GTEST_FAIL() << kPageNotBuilt;
    App app;
    auto pulse = app.xid("clipboard-pulse");
    ASSERT_TRUE(pulse) << "the overlay is made at start-up";
    EXPECT_FALSE(x.geometry(*pulse).mapped) << "and hidden";
    EXPECT_EQ(x.input_rectangles(*pulse), 0) << "clicks pass through";
    app.wait_page("clipboard-pulse");
    app.wait_page("main");
    EXPECT_EQ(web_processes(app.pid()), 1u) << "the overlay's page lives in the main window's web process";
    app.script("clipboard-pulse",
               "window.pulses = []; for (const name of ['corvane://clipboard-pulse', "
               "'corvane://connection-pulse']) await window.__CORVANE__.listen(name, (p) => "
               "window.pulses.push(p.peerName || p.originName)); return null;");

    auto pulse_towards = [&](const std::string& direction) {
        app.call(R"({"op":"pulse","event":"corvane://connection-pulse","direction":")" + direction +
                 R"(","ms":2500,"payload":"{\"peerDeviceId\":\"b\",\"peerName\":\")" + direction +
                 R"(\",\"direction\":\")" + direction + R"(\"}"})");
    };
    struct Case {
        const char* direction;
        int x;
    };
    // Shown for a moment only, so its showing is read from the X server's
    // events; where it was shown it stays until the next pulse. Its states
    // are read while it is up (a busy machine may hide it first).
    const auto placed = [&] {
        auto g = x.geometry(*pulse);
        g.mapped = true;
        return g;
    };
    const auto above_while_shown = [&] {
        return eventually(
            [&] { return x.states(*pulse).contains("_NET_WM_STATE_ABOVE") || !x.geometry(*pulse).mapped; }, 2s);
    };
    const char* plays = "const a = document.getAnimations(); return a.length > 0 && a.every((x) => x.playState !== 'paused')";
    const char* state = "return [document.visibilityState, document.getAnimations().map((a) => a.animationName + ' ' + a.playState)]";
    bool played = false;
    for (auto c : {Case{"right", 1920}, Case{"left", 0}, Case{"bottom-right", 1920}}) {
        MapWatch watch(*pulse);
        pulse_towards(c.direction);
        ASSERT_TRUE(watch.next(true)) << c.direction << " shows: " << watch.seen();
        // Shown, the overlay's page is no longer hidden: its pulse plays
        // (read while it is up, as its states are).
        EXPECT_TRUE(eventually(
            [&] {
                if (app.script("clipboard-pulse", plays) == "true") return played = true;
                return !x.geometry(*pulse).mapped;
            },
            5s))
            << c.direction << ": " << app.script("clipboard-pulse", state);
        EXPECT_TRUE(eventually([&] { return placed() == Geometry{c.x, 0, 1920, 1080, true}; }, 5s))
            << c.direction << ": " << x.geometry(*pulse);
        EXPECT_TRUE(above_while_shown());
        EXPECT_TRUE(watch.next(false)) << c.direction << " hides again: " << watch.seen();
    }
    EXPECT_TRUE(played) << "no pulse was seen playing";
    EXPECT_EQ(app.script("clipboard-pulse", "return window.pulses"), R"(["right","left","bottom-right"])");

    // A window manager that takes the hide only after the next show has begun
    // (a busy machine) clears the states the overlay was shown with; it still
    // ends up above the others.
    app.script("clipboard-pulse", "window.pulses = []; return null;");
    MapWatch shown(*pulse);
    pulse_towards("right");
    ASSERT_TRUE(shown.next(true)) << shown.seen();
    {
        struct Paused {
            Paused() { Desktop::get().pause_window_manager(true); }
            ~Paused() { Desktop::get().pause_window_manager(false); }
        } paused;
        ASSERT_TRUE(eventually([&] { return !x.geometry(*pulse).mapped; }, 5s));
        pulse_towards("left");
        ASSERT_TRUE(eventually(
            [&] { return app.script("clipboard-pulse", "return window.pulses") == R"(["right","left"])"; }, 5s));
    }
    EXPECT_TRUE(eventually([&] { return placed() == Geometry{0, 0, 1920, 1080, true}; }, 5s)) << x.geometry(*pulse);
    EXPECT_TRUE(above_while_shown());
    EXPECT_TRUE(eventually([&] { return !x.geometry(*pulse).mapped; }, 5s));

    // Two requests before the main thread runs the first: only the second shows.
    app.script("clipboard-pulse", "window.pulses = []; return null;");
    app.call(R"({"op":"double_pulse"})");
    EXPECT_TRUE(
        eventually([&] { return app.script("clipboard-pulse", "return window.pulses") == R"(["second"])"; }, 5s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(app.script("clipboard-pulse", "return window.pulses"), R"(["second"])");
}

TEST_F(ShellGui, AClipboardPulseFacesItsSenderCarriesItsPayloadAndHides) {
    App app;
    auto pulse = app.xid("clipboard-pulse");
    ASSERT_TRUE(pulse) << "the overlay is made at start-up";
    app.wait_page("clipboard-pulse");
    app.script("clipboard-pulse",
               "window.got = null; await window.__CORVANE__.listen('corvane://clipboard-pulse', (p) => "
               "{ window.got = p; }); return null;");
    MapWatch watch(*pulse);
    app.call(R"({"op":"clipboard_pulse","payload":"{\"originDeviceId\":\"b\",\"originName\":\"Studio\",)"
             R"(\"direction\":\"left\",\"formats\":[\"text/plain\",\"image/png\"]}"})");
    // Shown for a moment only; where it was shown it stays until the next pulse.
    ASSERT_TRUE(watch.next(true)) << "the overlay is shown: " << watch.seen();
    const auto placed = [&] {
        auto g = x.geometry(*pulse);
        g.mapped = true;
        return g;
    };
    EXPECT_TRUE(eventually([&] { return placed() == Geometry{0, 0, 1920, 1080, true}; }, 5s))
        << "the left monitor faces the sender: " << x.geometry(*pulse);
    if (eventually([&] { return x.colours(*pulse) > 2; }, 2s)) x.keep_screen(*pulse, "edge-pulse-window");
    EXPECT_TRUE(eventually([&] { return app.script("clipboard-pulse", "return window.got") != "null"; }, 5s));
    EXPECT_EQ(
        app.script("clipboard-pulse", "return window.got"),
        R"({"direction":"left","formats":["text/plain","image/png"],"originDeviceId":"b","originName":"Studio"})");
    EXPECT_TRUE(watch.next(false)) << "the overlay hides again: " << watch.seen();
}

// The SysV shared memory segments the program maps: where cairo draws
// through the X server's shared memory.
std::set<std::string> shared_segments(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> out;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/SYSV") != std::string::npos) out.insert(line.substr(0, line.find(' ')));
    return out;
}

// Hidden again, the overlay keeps nothing of what it drew: its page, kept
// while another window is shown, holds no frame of the monitor's size, and
// the shared memory the pulse was drawn through goes back; shown again, the
// page has the monitor's room.
TEST_F(ShellGui, AHiddenPulseKeepsNothingOfWhatItDrew) {
    App app;
    auto pulse = app.xid("clipboard-pulse");
    ASSERT_TRUE(pulse);
    app.wait_page("main");
    app.wait_page("clipboard-pulse");
    const auto room = [&] { return app.script("clipboard-pulse", "return [innerWidth, innerHeight]"); };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const auto before = shared_segments(app.pid());
        MapWatch watch(*pulse);
        app.call(R"({"op":"pulse","event":"corvane://connection-pulse","direction":"left","ms":3000,)"
                 R"("payload":"{\"peerDeviceId\":\"b\",\"peerName\":\"Studio\",\"direction\":\"left\"}"})");
        ASSERT_TRUE(watch.next(true)) << watch.seen();
        EXPECT_TRUE(eventually([&] { return room() == "[1920,1080]"; }, 5s)) << room();
        EXPECT_TRUE(eventually([&] { return x.colours(*pulse) > 2; }, 3s)) << "the pulse is drawn";
        std::set<std::string> drawn;
        std::ranges::set_difference(shared_segments(app.pid()), before, std::inserter(drawn, drawn.end()));
        EXPECT_FALSE(drawn.empty()) << "the pulse was drawn through no shared memory";
        ASSERT_TRUE(watch.next(false)) << watch.seen();
        EXPECT_TRUE(eventually([&] { return room() == "[1,1]"; })) << room();
        EXPECT_TRUE(eventually([&] {
            const auto now = shared_segments(app.pid());
            return std::ranges::none_of(drawn, [&](const auto& s) { return now.contains(s); });
        })) << "the pulse's shared memory is still mapped";
    }
}

// With every window closed no page is kept; what would reach a page then
// waits for one: a pulse for the overlay's new page to listen, a request for
// its popup, also one that comes as the last window closes. Once they are
// gone again, so are the pages.
TEST_F(ShellGui, WhileNoWindowIsShownNoPageIsKeptAndWhatComesWaitsForOne) {
    App app({}, {{"SPDLOG_LEVEL", "debug"}, {"CORVANE_TEST_JOIN_REQUESTS", "Studio"}});
    auto main = app.xid("main");
    auto pulse = app.xid("clipboard-pulse");
    ASSERT_TRUE(main && pulse);
    app.wait_page("main");
    ASSERT_TRUE(eventually([&] { return app.call(R"({"op":"ready"})") == "true"; }));
    const auto no_page = [&] {
        return eventually([&] { return web_processes(app.pid()) == 0 && network_processes(app.pid()) == 0; });
    };
    x.request_close(*main);
    ASSERT_TRUE(no_page()) << "closed, the program keeps " << web_processes(app.pid()) << " web processes";
    {
        SCOPED_TRACE("a pulse waits for the overlay's page to listen");
        MapWatch watch(*pulse);
        app.call(R"({"op":"clipboard_pulse","payload":"{\"originDeviceId\":\"b\",\"originName\":\"Studio\",)"
                 R"(\"direction\":\"left\",\"formats\":[\"text/plain\"]}"})");
        ASSERT_TRUE(watch.next(true, 15s)) << "the overlay is shown: " << watch.seen();
        EXPECT_TRUE(watch.next(false)) << "and hidden: " << watch.seen();
        const std::string out = app.output();
        const auto listens = out.find("edge pulse webview is ready");
        const auto sent = out.find("edge pulse dispatched: corvane://clipboard-pulse");
        ASSERT_NE(sent, std::string::npos) << out;
        EXPECT_LT(listens, sent) << "the pulse went to the page once it listened:\n" << out;
        EXPECT_TRUE(no_page()) << "the pulse gone, so is its page";
    }
    const auto popup_shows_the_request = [&] {
        return eventually(
            [&] {
                auto popup = app.xid("approval");
                return popup && x.geometry(*popup).mapped &&
                       app.probe("approval", "return document.querySelector('.approval-card')?.textContent"
                                             ".includes('Studio') ?? false") == "true";
            },
            15s);
    };
    {
        SCOPED_TRACE("a request opens its popup with its page");
        app.call(R"({"op":"show_approval"})");
        ASSERT_TRUE(popup_shows_the_request()) << "no popup shows the request";
        EXPECT_FALSE(x.geometry(*main).mapped) << "the main window stays closed";
        app.call(R"({"op":"hide_approval"})");
        EXPECT_TRUE(eventually([&] { return !app.xid("approval"); }));
        EXPECT_TRUE(no_page()) << "the popup gone, no page is left";
    }
    {
        SCOPED_TRACE("a request that comes as the last window closes");
        app.call(R"({"op":"show_main"})");
        ASSERT_TRUE(eventually([&] { return x.geometry(*main).mapped; }));
        app.wait_page("main");
        // The popup's page is drawing unseen, its window not yet mapped,
        // when the main window leaves the screen.
        app.together({R"({"op":"show_approval"})", R"({"op":"hide_main"})"});
        ASSERT_TRUE(popup_shows_the_request()) << "the popup's page went with the others'";
        app.call(R"({"op":"hide_approval"})");
        EXPECT_TRUE(eventually([&] { return !app.xid("approval"); }));
        EXPECT_TRUE(no_page()) << "the popup gone, no page is left";
    }
}

// A page shown anew had its view drawn while its web process, new too, held
// back every frame until the page first laid out: such a draw waited for a
// frame, and the program's main loop with it, 0.5 s (in some 5 % of
// openings). The view is now drawn once its load has ended; until then the
// engine had nothing of the page to draw.
TEST_F(ShellGui, APageShownAnewIsDrawnOnceItsLoadHasEnded) {
    App app;
    auto main = app.xid("main");
    ASSERT_TRUE(main);
    app.wait_page("main");
    x.request_close(*main);
    ASSERT_TRUE(eventually([&] { return web_processes(app.pid()) == 0; }));
    app.call(R"({"op":"show_main"})");
    ASSERT_TRUE(eventually([&] { return x.geometry(*main).mapped; }));
    app.wait_page("main");
    const auto draws = [&] { return app.call(R"({"op":"engine_draws","window":"main"})"); };
    ASSERT_TRUE(eventually([&] { return draws() != "null" && draws() != "[0,0]"; })) << draws();
    EXPECT_THAT(draws(), ::testing::MatchesRegex(R"(\[0,[1-9][0-9]*\])")) << "[before the load ended, after]";
}

// A script sent as its page opens, the page's web process still starting,
// runs in the page once it has loaded, not in the empty document before it.
TEST_F(ShellGui, AScriptSentAsItsPageOpensRunsOnceThePageHasLoaded) {
    App app({"--minimized"});
    ASSERT_TRUE(eventually([&] { return app.call(R"({"op":"ready"})") == "true"; }));
    ASSERT_EQ(app.call(R"({"op":"page","window":"main"})"), "false");
    auto answers = app.together({R"({"op":"show_main"})",
                                 R"({"op":"call","window":"main","script":"return document.readyState === )"
                                 R"('complete' && typeof window.__CORVANE__ === 'object'"})"});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_THAT(answers[1], HasSubstr(R"("value":true)"));
}

TEST_F(ShellGui, WithoutACompositorThereIsNoOverlayAndItIsToldOnce) {
    PrivateDisplay display;  // no compositing manager on it
    App app({}, {{"DISPLAY", display.name()}});
    app.wait_page("main");
    for (int pulse = 0; pulse < 3; ++pulse)
        app.call(R"({"op":"pulse","event":"corvane://connection-pulse","direction":"left","ms":100,)"
                 R"("payload":"{\"peerDeviceId\":\"b\",\"peerName\":\"B\",\"direction\":\"left\"}"})");
    // Asked on the main thread after the pulses' show steps ran there.
    EXPECT_FALSE(app.xid("clipboard-pulse")) << "an opaque sheet over the monitor";
    const auto output = app.output();
    std::size_t told = 0;
    for (auto at = output.find("no compositing manager"); at != std::string::npos;
         at = output.find("no compositing manager", at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << output;
    EXPECT_THAT(output, HasSubstr("clipboard pulse overlay is unavailable: ")) << "told at start-up";
}

// What is painted into a window, as the X server reports it to a client
// of its own: each damaged rectangle counted as it comes.
class PaintCount {
public:
    PaintCount(const std::string& display, unsigned long window) : d_(XOpenDisplay(display.c_str())) {
        int error = 0;
        if (!d_ || !XDamageQueryExtension(d_, &event_, &error)) return;
        damage_ = XDamageCreate(d_, window, XDamageReportRawRectangles);
        XSync(d_, False);
    }
    ~PaintCount() {
        if (damage_) XDamageDestroy(d_, damage_);
        if (d_) XCloseDisplay(d_);
    }
    PaintCount(const PaintCount&) = delete;
    PaintCount& operator=(const PaintCount&) = delete;
    [[nodiscard]] bool ready() const { return damage_ != 0; }
    // The rectangles painted since the last call.
    std::size_t take() {
        XSync(d_, False);
        std::size_t n = 0;
        while (XPending(d_)) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == event_ + XDamageNotify) ++n;
        }
        return n;
    }

private:
    Display* d_;
    int event_ = 0;
    Damage damage_ = 0;
};

// With the toolkit's overlay scrollbars, WebKit drew them over the page's
// own, and while the pointer rested over a page that scrolls their hover
// animation repainted the window some 70 times a second, for as long as it
// stayed. Seen on a display without a compositor, as many desktops are.
TEST_F(ShellGui, APointerRestingOverAPageThatScrollsHasNothingRepainted) {
    PrivateDisplay display;
    App app({}, {{"DISPLAY", display.name()}});
    app.wait_page("main");
    // Enough computers nearby for the page to scroll; the endless
    // animations held, as for a hidden page, so that only what the pointer
    // causes is painted.
    for (int i = 1; i <= 14; ++i) app.call(R"({"op":"discover","name":"Computer )" + std::to_string(i) + R"("})");
    ASSERT_TRUE(eventually([&] {
        return app.script("main", "document.documentElement.toggleAttribute('data-hidden', true); "
                                  "const s = document.querySelector('.app-scroll'); "
                                  "return !!s && s.scrollHeight > s.clientHeight + 100") == "true";
    })) << "the page does not scroll";
    const auto xid = app.xid("main");
    ASSERT_TRUE(xid);
    X on(display.name());
    const auto window = on.geometry(*xid);
    // The middle of the scrolled area, near its right edge, where the
    // scrollbar is.
    const auto at = app.script("main", "const r = document.querySelector('.app-scroll').getBoundingClientRect(); "
                                       "return [Math.round(r.right - 24), Math.round((r.top + r.bottom) / 2)]");
    int px = 0, py = 0;
    ASSERT_EQ(std::sscanf(at.c_str(), "[%d,%d]", &px, &py), 2) << at;
    PaintCount painted(display.name(), *xid);
    ASSERT_TRUE(painted.ready()) << "no damage extension";
    Display* d = on.display();
    for (int step = 8; step >= 0; --step) {
        XTestFakeMotionEvent(d, -1, window.x + px - 4 * step, window.y + py - 2 * step, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(50ms);
    }
    // What entering the area repaints (a hover, the scrollbar shown) is over
    // once the page has drawn a frame after it; from then on the pointer
    // rests.
    std::this_thread::sleep_for(1500ms);
    app.script("main", "await new Promise((r) => requestAnimationFrame(() => r(null))); return null");
    painted.take();
    std::this_thread::sleep_for(2s);
    EXPECT_LE(painted.take(), 2u) << "repainted while the pointer rests";
}

// A pointer moving over the page, as input injected for another computer
// moves it all day: the X server stops sending each move once it is read
// instead, the page is told of few of them, the pointer is read no more
// often than the page is told (the X server's idle alarm says when it rests),
// and the page always learns where the pointer came to rest; a drag still
// reaches it move by move, and a press or a scroll right after a fast move
// where the pointer is.
TEST_F(ShellGui, APointerMovingOverThePageIsReadNotSentAndThePageLearnsWhereItRests) {
    App app;
    app.wait_page("main");
    const auto xid = app.xid("main");
    ASSERT_TRUE(xid);
    const auto window = x.geometry(*xid);
    app.script("main", "window.moves = []; addEventListener('pointermove', (e) => "
                       "moves.push([e.clientX, e.clientY, e.buttons])); return null");
    const auto count = [&] { return std::stoull(app.call(R"({"op":"moves"})")); };
    const auto reads = [&] { return std::stoull(app.call(R"({"op":"reads"})")); };
    Display* d = x.display();
    const int cx = window.x + static_cast<int>(window.width) / 2, cy = window.y + static_cast<int>(window.height) / 2;
    const auto motion = [&](int px, int py) {
        XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
        XFlush(d);
        std::this_thread::sleep_for(8ms);
    };
    constexpr int kMoves = 250;
    const auto before = count();
    const auto read_before = reads();
    for (int i = 0; i < kMoves; ++i)
        motion(cx + static_cast<int>(std::lround(40 * std::cos(i * 0.1))),
               cy + static_cast<int>(std::lround(40 * std::sin(i * 0.1))));
    motion(cx + 7, cy + 5);
    XSync(d, False);
    const std::string rest = fmt::format("[{},{},0]", cx + 7 - window.x, cy + 5 - window.y);
    EXPECT_TRUE(eventually([&] { return app.script("main", "return moves.at(-1)") == rest; }))
        << "the page's last move " << app.script("main", "return moves.at(-1)") << ", the pointer rests at " << rest;
    EXPECT_LT(count() - before, kMoves / 4u) << "moves the X server sent";
    const auto told = std::stoul(app.script("main", "return moves.length"));
    EXPECT_LT(told, kMoves / 4u) << "moves the page was told of";
    EXPECT_LE(reads() - read_before, told) << "times the pointer was read";

    // A drag: each move goes to the page.
    app.script("main", "moves = []; return null");
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    for (int i = 1; i <= 40; ++i) motion(cx + 7 + i, cy + 5);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    const std::string dropped = fmt::format("[{},{},1]", cx + 47 - window.x, cy + 5 - window.y);
    EXPECT_TRUE(eventually([&] { return app.script("main", "return moves.filter((m) => m[2] === 1).at(-1)") == dropped; }))
        << app.script("main", "return moves.filter((m) => m[2] === 1).at(-1)");
    EXPECT_GE(std::stoul(app.script("main", "return moves.filter((m) => m[2] === 1).length")), 8u)
        << "a drag's moves were held";

    // A press and a scroll right after a fast move, before the pointer was
    // read where it ends: each reaches the page where the pointer is.
    for (const auto& [button, event] : {std::pair{1u, "pointerdown"}, std::pair{4u, "wheel"}}) {
        SCOPED_TRACE(event);
        app.script("main", fmt::format("window.hit = null; addEventListener('{}', (e) => {{ hit = [e.clientX, e.clientY]; "
                                       "}}, {{ once: true }}); return null",
                                       event));
        for (int i = 0; i < 30; ++i) motion(cx - 40 + 3 * i, cy - 30 + i);
        XTestFakeButtonEvent(d, button, True, CurrentTime);
        XTestFakeButtonEvent(d, button, False, CurrentTime);
        XSync(d, False);
        const std::string place = fmt::format("[{},{}]", cx + 47 - window.x, cy - 1 - window.y);
        EXPECT_TRUE(eventually([&] { return app.script("main", "return hit") == place; }))
            << "the page got it at " << app.script("main", "return hit") << ", the pointer is at " << place;
    }
}

// Keys typed into the focused window, as a member typing into this computer
// types them: with the page's focus on a button a plain character stops
// before the toolkit reads it, while every other key reaches the page; a click into a text
// field and the text typed at once after it reach the field in full, and so
// does what is typed there later, until the field goes. On a display of its
// own without a window manager, whose grab of the click would let the keys
// after it come first.
TEST_F(ShellGui, PlainCharactersStopBeforeAPageWhoseFocusTakesNoTextAndEveryOtherKeyGoes) {
    PrivateDisplay display;
    App app({}, {{"DISPLAY", display.name()}});
    app.wait_page("main");
    const auto xid = app.xid("main");
    ASSERT_TRUE(xid);
    X on(display.name());
    Display* d = on.display();
    ASSERT_TRUE(eventually([&] { return on.geometry(*xid).mapped; }));
    XSetInputFocus(d, *xid, RevertToParent, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(eventually([&] { return app.script("main", "return document.hasFocus()") == "true"; }))
        << "the main window never had the focus";
    // A field and a button of the test's own over the page, the page's
    // keydowns logged and none acted on at the button (Tab stays there).
    // The page tells the shell its focus before this script's answer.
    app.script("main", R"(
        const box = document.createElement('div');
        box.style.cssText = 'position:fixed;left:0;top:0;z-index:2147483647;background:#fff;padding:20px';
        box.innerHTML = '<input id="typed-field"> <button id="typed-button">b</button>';
        document.body.append(box);
        window.keyLog = [];
        addEventListener('keydown', (e) => {
            keyLog.push((e.ctrlKey && e.key !== 'Control' ? 'Control+' : '') + e.key);
            if (e.target.id === 'typed-button') e.preventDefault();
        }, true);
        document.getElementById('typed-button').focus();
        return null)");
    // The pointer rests over the field from now on: a move on its way to
    // the page when the click comes would hold the click back while the
    // keys after it go on.
    const auto at = app.script("main", "const r = document.getElementById('typed-field').getBoundingClientRect(); "
                                       "return [Math.round(r.left + 10), Math.round((r.top + r.bottom) / 2)]");
    int px = 0, py = 0;
    ASSERT_EQ(std::sscanf(at.c_str(), "[%d,%d]", &px, &py), 2) << at;
    const auto window = on.geometry(*xid);
    XTestFakeMotionEvent(d, -1, window.x + px, window.y + py, CurrentTime);
    XFlush(d);
    // Past the wait after the last key or press the page got, while which
    // its focus could still be moving.
    const auto settle = [] { std::this_thread::sleep_for(TypedKeys::kSettle + 200ms); };
    const auto type = [&](std::initializer_list<KeySym> held_then_key) {
        std::vector<KeyCode> codes;
        for (KeySym sym : held_then_key) codes.push_back(XKeysymToKeycode(d, sym));
        for (KeyCode c : codes) XTestFakeKeyEvent(d, c, True, CurrentTime);
        for (auto c = codes.rbegin(); c != codes.rend(); ++c) XTestFakeKeyEvent(d, *c, False, CurrentTime);
        XFlush(d);
    };
    struct Row {
        std::initializer_list<KeySym> keys;
        const char* seen;  // as the page's keydown logs it
    };
    const Row rows[] = {
        {{XK_Tab}, "Tab"},       {{XK_space}, " "},        {{XK_Return}, "Enter"},
        {{XK_Escape}, "Escape"}, {{XK_Left}, "ArrowLeft"}, {{XK_Control_L, XK_e}, "Control+e"},
    };
    // The toolkit stamps each press it reads on the window as the user's
    // latest (_NET_WM_USER_TIME): a character that stops is never read.
    const Atom user_time = XInternAtom(d, "_NET_WM_USER_TIME", False);
    XSelectInput(d, *xid, PropertyChangeMask);
    std::size_t stamps = 0;
    const auto stamped = [&] {
        XSync(d, False);
        XEvent ev;
        while (XCheckTypedWindowEvent(d, *xid, PropertyNotify, &ev)) stamps += ev.xproperty.atom == user_time;
        return stamps;
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.seen);
        settle();
        app.script("main", "keyLog = []; return null");
        stamped();
        stamps = 0;
        // The plain character first: had it gone on, the page would have
        // had it before the key after it.
        type({XK_e});
        type(r.keys);
        const auto log = [&] { return app.script("main", "return keyLog.filter((k) => k !== 'Control')"); };
        const auto last = [&] { return app.script("main", "return keyLog.at(-1) ?? null"); };
        EXPECT_TRUE(eventually([&] { return last() == fmt::format(R"("{}")", r.seen); })) << log();
        EXPECT_EQ(log(), fmt::format(R"(["{}"])", r.seen)) << "the page's keydowns";
        // The stamps come in the order of the keys.
        EXPECT_TRUE(eventually([&] { return stamped() >= r.keys.size(); }));
        EXPECT_EQ(stamped(), r.keys.size()) << "presses the toolkit read";
    }

    // A click into the field, and text typed right after it, before the
    // page can have said that its focus takes text now.
    settle();
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    for (KeySym sym : {XK_h, XK_e, XK_l, XK_l, XK_o}) type({sym});
    const auto typed = [&] { return app.script("main", "return document.getElementById('typed-field').value"); };
    EXPECT_TRUE(eventually([&] { return typed() == R"("hello")"; })) << typed();
    // Long after, the field still takes them, as the page said.
    settle();
    type({XK_s});
    EXPECT_TRUE(eventually([&] { return typed() == R"("hellos")"; })) << typed();

    // The field taken out of the page while it has the focus, which then
    // leaves with no event: the next character reaches the page, which
    // looks again, and those after it stop. The page left that one unused,
    // and the view hands it back: the key after it still reaches the page.
    // The page answers a key in a timer task of its own: a later timer's
    // task runs after it, and its result reaches the shell after the answer.
    const std::string answered = "await new Promise((done) => setTimeout(done, 50)); ";
    ASSERT_EQ(app.script("main", answered + "document.getElementById('typed-field').remove(); keyLog = []; "
                                            "return document.activeElement === document.body"),
              "true");
    settle();
    type({XK_e});
    ASSERT_TRUE(eventually([&] { return app.script("main", "return keyLog.at(-1) ?? null") == R"("e")"; }));
    app.script("main", answered + "return null");
    type({XK_e});
    type({XK_Tab});
    EXPECT_TRUE(eventually([&] { return app.script("main", "return keyLog.at(-1) ?? null") == R"("Tab")"; }));
    EXPECT_EQ(app.script("main", "return keyLog"), R"(["e","Tab"])");
}

// ------------------------------------------------------------ notifications and tray

TEST_F(ShellGui, NotificationsReachTheServerWithEscapedTextTheProgramsIconAndItsDesktopEntry) {
    App app;
    app.call(
        R"({"op":"notify","title":"Corvane connection request","body":"<b>Eve & Co</b> <img src=x> wants to connect."})");
    ASSERT_TRUE(eventually([] { return !Desktop::get().notifications().empty(); }));
    auto n = Desktop::get().notifications().front();
    EXPECT_EQ(n.summary, "Corvane connection request");
    EXPECT_EQ(n.body, "&lt;b&gt;Eve &amp; Co&lt;/b&gt; &lt;img src=x&gt; wants to connect.");
    // What the installed desktop entry names: the desktop groups them under
    // the program and opens it from them.
    EXPECT_EQ(n.icon, "corvane");
    EXPECT_EQ(n.desktop_entry, "corvane");
}

TEST_F(ShellGui, AJoinRequestsNotificationIsWithdrawnOnceItsRequestIsApprovedDeniedOrRunsOut) {
    // r1 and r2 wait their minute, r3 runs out after 3 s.
    App app({}, {{"CORVANE_TEST_JOIN_REQUESTS", "Studio,Attic,Den:3"}});
    const auto main = app.xid("main");
    ASSERT_TRUE(main);
    app.wait_page("main");
    // As the user has it while the program waits in the tray: the main
    // window closed, so with no page; the requests are answered in the popup.
    ASSERT_TRUE(eventually([&] { return x.geometry(*main).mapped; }));
    x.request_close(*main);
    ASSERT_TRUE(eventually([&] { return app.call(R"({"op":"page","window":"main"})") == "false"; }));
    for (const char* id : {"r1", "r2", "r3"})
        app.call(fmt::format(R"({{"op":"notify_request","request":"{}","title":"Corvane connection request",)"
                             R"("body":"{} wants to connect."}})",
                             id, id));
    std::map<std::string, Notification> shown;  // by request
    auto read = [&] {
        for (const auto& n : Desktop::get().notifications()) shown[n.body.substr(0, 2)] = n;
        return shown;
    };
    ASSERT_TRUE(eventually([&] { return read().size() == 3; })) << "the three notifications";
    app.call(R"({"op":"show_approval"})");
    // The answer closes the popup, which may take the script's own answer with it.
    auto answer = [&](const char* name, bool approved) {
        ASSERT_TRUE(eventually(
            [&] {
                const auto popup = app.xid("approval");
                return popup && x.geometry(*popup).mapped &&
                       app.probe("approval", fmt::format("return document.querySelector('.approval-card')"
                                                         "?.textContent.includes('{}') ?? false",
                                                         name)) == "true";
            },
            15s))
            << "no popup shows " << name << "'s request";
        ASSERT_TRUE(app.act("approval", fmt::format("const b = document.querySelector('.approval-card__actions "
                                                    ".button--{}'); if (!b) return false; b.click(); return true;",
                                                    approved ? "primary" : "secondary")));
    };
    answer("Studio", true);
    EXPECT_TRUE(eventually([&] { return read()["r1"].closed; })) << "approved: withdrawn";
    // No snapshot tells of a request that runs out.
    EXPECT_TRUE(eventually([&] { return read()["r3"].closed; }, 10s)) << "run out: withdrawn";
    EXPECT_FALSE(read()["r2"].closed) << "a request still waiting keeps its notification";
    answer("Attic", false);
    EXPECT_TRUE(eventually([&] { return read()["r2"].closed; })) << "denied: withdrawn";
    EXPECT_THAT(app.log(), AllOf(HasSubstr("respond_to_join(r1, true)"), HasSubstr("respond_to_join(r2, false)")));
    EXPECT_EQ(app.call(R"({"op":"page","window":"main"})"), "false") << "the main window got no page meanwhile";
    EXPECT_EQ(Desktop::get().notifications().size(), 3u) << "none shown again";
}

// An entry of the item's menu, clicked as a tray host does; `before_click`
// runs just before the click.
void click_tray_entry(const std::string& label, const std::function<void()>& before_click = [] {}) {
    auto& d = Desktop::get();
    auto item = d.tray_item();
    ASSERT_TRUE(item);
    auto call = [&](const std::string& path, const char* interface, const char* method, GVariant* args,
                    const char* type) -> GVariant* {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(d.connection(), item->first.c_str(), path.c_str(), interface, method,
                                                  args, type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  20000, nullptr, &error);
        EXPECT_TRUE(r) << method << ": " << (error ? error->message : "");
        g_clear_error(&error);
        return r;
    };
    GVariant* menu = call(item->second, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    ASSERT_TRUE(menu);
    GVariant* inner = nullptr;
    g_variant_get(menu, "(v)", &inner);
    std::string menu_path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(menu);

    const char* no_properties[] = {nullptr};
    GVariant* layout = call(menu_path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, -1, no_properties), "(u(ia{sv}av))");
    ASSERT_TRUE(layout);
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::optional<int> id;
    std::vector<std::string> labels;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 child_id = 0;
        GVariant* properties = nullptr;
        g_variant_get_child(child, 0, "i", &child_id);
        properties = g_variant_get_child_value(child, 1);
        const char* text = nullptr;
        if (g_variant_lookup(properties, "label", "&s", &text)) {
            labels.emplace_back(text);
            if (label == text) id = child_id;
        }
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    EXPECT_EQ(labels, (std::vector<std::string>{"Open Corvane", "Exit Corvane"}));
    ASSERT_TRUE(id) << label;
    before_click();
    GVariant* clicked = call(menu_path, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (clicked) g_variant_unref(clicked);
}

// A property of the tray item, as the tray host reads it.
std::string tray_property(const char* name) {
    auto& d = Desktop::get();
    auto item = d.tray_item();
    if (!item) return "";
    GVariant* reply = g_dbus_connection_call_sync(
        d.connection(), item->first.c_str(), item->second.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        20000, nullptr, nullptr);
    if (!reply) return "";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

struct Rgb {
    double r, g, b;
};
double luminance(Rgb c) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

// The icon drawn at `size` on a panel of colour `panel`, as a tray host
// draws it: the share of the icon's area that stands out from the panel
// (a contrast of 3:1 or more), and the panel kept as a PNG under `name`.
double standing_out(GdkPixbuf* icon, Rgb panel, const std::string& name) {
    const int size = gdk_pixbuf_get_width(icon), margin = 6, zoom = 4;
    cairo_surface_t* strip = cairo_image_surface_create(CAIRO_FORMAT_RGB24, (size + 2 * margin) * zoom,
                                                        (size + 2 * margin) * zoom);
    cairo_t* cr = cairo_create(strip);
    cairo_set_source_rgb(cr, panel.r, panel.g, panel.b);
    cairo_paint(cr);
    int covered = 0, standing = 0;
    const double panel_l = luminance(panel);
    const guchar* pixels = gdk_pixbuf_get_pixels(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon), channels = gdk_pixbuf_get_n_channels(icon);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            double a = channels == 4 ? p[3] / 255.0 : 1.0;
            Rgb drawn{panel.r + (p[0] / 255.0 - panel.r) * a, panel.g + (p[1] / 255.0 - panel.g) * a,
                      panel.b + (p[2] / 255.0 - panel.b) * a};
            cairo_set_source_rgb(cr, drawn.r, drawn.g, drawn.b);
            cairo_rectangle(cr, (margin + x) * zoom, (margin + y) * zoom, zoom, zoom);
            cairo_fill(cr);
            if (a < 0.5) continue;
            ++covered;
            double l = luminance(drawn);
            if ((std::max(l, panel_l) + 0.05) / (std::min(l, panel_l) + 0.05) >= 3.0) ++standing;
        }
    cairo_destroy(cr);
    std::filesystem::create_directories(X::screens());
    cairo_surface_write_to_png(strip, (X::screens() / (name + ".png")).c_str());
    cairo_surface_destroy(strip);
    return covered > size * size / 8 ? static_cast<double>(standing) / covered : 0.0;
}

TEST_F(ShellGui, TheTrayIconIsAThemedFileThatReadsOnLightAndDarkPanelsAndOpenOpensTheMainWindow) {
    App app;
    auto main = app.xid("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(eventually([] { return Desktop::get().tray_item().has_value(); }));
    const auto name = tray_property("IconName");
    const auto path = tray_property("IconThemePath");
    EXPECT_EQ(name, "corvane-tray");
    ASSERT_FALSE(path.empty());
    for (const auto& [file, symbolic] : {std::pair{name, false}, std::pair{name + "-symbolic", true}}) {
        SCOPED_TRACE(file);
        // As a host looks it up: a drawing, else a picture.
        auto found = std::filesystem::path(path) / (file + ".svg");
        if (!std::filesystem::exists(found)) found.replace_extension(".png");
        ASSERT_TRUE(std::filesystem::exists(found)) << "the theme path holds no " << file;
        GError* error = nullptr;
        GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(found.c_str(), 22, 22, &error);
        ASSERT_TRUE(icon) << (error ? error->message : "");
        if (symbolic) {
            // One colour, which the desktop replaces by its panel's text colour.
            std::set<std::uint32_t> colours;
            const guchar* p = gdk_pixbuf_get_pixels(icon);
            for (int i = 0; i < 22 * 22; ++i, p += 4)
                if (p[3] == 255) colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
            EXPECT_EQ(colours.size(), 1u);
        } else {
            EXPECT_GE(standing_out(icon, {0.95, 0.95, 0.95}, "tray-icon-light-panel"), 0.3) << "on a light panel";
            EXPECT_GE(standing_out(icon, {0.17, 0.17, 0.17}, "tray-icon-dark-panel"), 0.3) << "on a dark panel";
        }
        g_object_unref(icon);
    }

    x.request_close(*main);
    ASSERT_TRUE(eventually([&] { return !x.geometry(*main).mapped; }));
    click_tray_entry("Open Corvane");
    EXPECT_TRUE(eventually([&] { return x.geometry(*main).mapped && x.active_window() == main; }))
        << "\"Open Corvane\" shows the main window and gives it the focus";
}

// The arguments of the desktop entry's action `action`, its program left out.
// A key of one of the installed desktop entry's actions, as a desktop reads
// it; empty when there is none.
std::string desktop_action_key(const std::string& action, const char* key) {
    g_autoptr(GKeyFile) entry = g_key_file_new();
    if (!g_key_file_load_from_file(entry, CORVANE_DESKTOP_ENTRY, G_KEY_FILE_NONE, nullptr)) return "";
    g_autofree char* value =
        g_key_file_get_locale_string(entry, ("Desktop Action " + action).c_str(), key, nullptr, nullptr);
    return value ? value : "";
}

// The arguments of an action's command, which must run the installed program.
std::vector<std::string> desktop_action(const std::string& action) {
    std::istringstream words(desktop_action_key(action, "Exec"));
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    if (args.empty() || args.front() != "corvane") return {};
    return {args.begin() + 1, args.end()};
}

TEST_F(ShellGui, TheTraysExitTheQuitActionAndTheSignalsEndTheProgramCleanly) {
    struct Case {
        const char* how;
        int signal;  // 0: the tray's exit entry, or a launch with `quit`
        // The program's bus thread gets the CPU only while the others wait:
        // the tray host's click is still answered before the program ends.
        bool bus_thread_last = false;
        bool hold_key = true;
        bool while_starting = false;  // the signal comes in the middle of the set-up
        bool in_dialog = false;       // a set-up step shows a dialog nobody answers, and the end comes then
        std::vector<std::string> quit = {};  // a later launch's arguments that end it
    };
    const auto action = desktop_action("quit");
    ASSERT_FALSE(action.empty()) << "the desktop entry has no Quit action";
    EXPECT_EQ(desktop_action_key("quit", "Name"), "Exit Corvane") << "one word for the end, as the tray's entry says";
    for (auto c : {Case{"tray", 0}, Case{"tray, bus thread last", 0, true, false}, Case{"SIGTERM", SIGTERM},
                   Case{"SIGINT", SIGINT}, Case{"SIGTERM while it starts", SIGTERM, false, true, true},
                   Case{"SIGHUP while a start-up dialog waits", SIGHUP, false, true, true, true},
                   Case{"the desktop entry's Quit action", 0, false, true, false, false, action},
                   Case{"corvane --quit", 0, false, true, false, false, {"--quit"}},
                   Case{"the tray's exit while a start-up dialog waits", 0, false, true, false, true},
                   Case{"the Quit action while a start-up dialog waits", 0, false, true, false, true, action},
                   Case{"corvane --quit while a start-up dialog waits", 0, false, true, false, true, {"--quit"}}}) {
        Desktop::get().clear();
        std::map<std::string, std::string> env;
        if (c.hold_key) env["CORVANE_TEST_HOLD_KEY"] = "1";
        if (c.while_starting) env["CORVANE_TEST_SIGNAL_AT_START"] = std::to_string(c.signal);
        if (c.in_dialog) env["CORVANE_TEST_DIALOG_AT_START"] = "1";
        // A core thread publishes all the time, while the program ends too.
        env["CORVANE_TEST_EMIT_BUSILY"] = "1";
        // One that ends as it starts, or still starts, opens no control socket.
        App app({}, env, /*resident=*/!c.while_starting && !c.in_dialog);
        if (c.in_dialog && !c.while_starting) {
            ASSERT_TRUE(eventually([&] {
                auto dialog = x.dialog_of(app.pid());
                return dialog && x.geometry(*dialog).mapped;
            })) << c.how << ": no start-up dialog";
        }
        if (c.hold_key && !c.while_starting) {
            ASSERT_TRUE(eventually([&] { return x.key_down(XK_Shift_L); })) << c.how << ": injected input is held";
        }
        if (c.signal && !c.while_starting) {
            kill(app.pid(), c.signal);
        } else if (!c.quit.empty()) {
            if (!c.in_dialog) app.wait_page("main");
            std::string said;
            EXPECT_EQ(second_launch(c.quit, &said), 0) << c.how << ": " << said;
        } else if (!c.signal) {
            ASSERT_TRUE(eventually([] { return Desktop::get().tray_item().has_value(); }))
                << "the tray item registers with the tray host";
            click_tray_entry("Exit Corvane", [&] {
                if (c.bus_thread_last) app.starve_bus_thread();
            });
            // Answered: the rest of the exit need not wait for a busy
            // machine's idle moments.
            if (c.bus_thread_last) app.starve_bus_thread(false);
        }
        EXPECT_EQ(app.wait_exit(), 0) << c.how << "\n" << app.output();
        EXPECT_FALSE(x.key_down(XK_Shift_L)) << c.how << ": no key is left held";
        auto log = app.log();
        for (const char* step : {"set_quitting", "release_all_injected", "shutdown_discovery",
                                 "set_pointer_visible(true)", "detach_shell"})
            EXPECT_THAT(log, HasSubstr(step)) << c.how;
    }
}

TEST_F(ShellGui, AQuitLaunchWithNothingToEndStartsNothing) {
    PrivateBus bus;
    std::string said;
    EXPECT_EQ(second_launch({"--quit"}, &said, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}), 0);
    EXPECT_EQ(said, "Corvane is not running\n");
    // Without a session bus no running instance can be asked.
    EXPECT_EQ(second_launch({"--quit"}, &said, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-bus"}}),
              1);
    EXPECT_THAT(said, HasSubstr("Corvane could not ask a running instance to quit\n"));
    std::ifstream log(Desktop::get().dir() / "second.log");
    const std::string made((std::istreambuf_iterator<char>(log)), {});
    EXPECT_THAT(made, Not(HasSubstr("create"))) << "a quit launch made no core";
}

TEST_F(ShellGui, TheEndOfTheSessionEndsTheProgramCleanly) {
    // The session's bus going away is how a logout reaches the program.
    PrivateBus bus;
    App app({}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"CORVANE_TEST_HOLD_KEY", "1"}});
    ASSERT_TRUE(eventually([&] { return x.key_down(XK_Shift_L); }));
    bus.stop();
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_FALSE(x.key_down(XK_Shift_L));
    for (const char* step : {"set_quitting", "release_all_injected", "shutdown_discovery", "set_pointer_visible(true)"})
        EXPECT_THAT(app.log(), HasSubstr(step));
}

TEST_F(ShellGui, OnlyALaunchOfTheSameUserReachesTheRunningInstance) {
    PrivateBus bus(/*any_user=*/true);
    App app({}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    auto main = app.xid("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(eventually([&] { return x.geometry(*main).mapped; }));
    x.request_close(*main);
    ASSERT_TRUE(eventually([&] { return !x.geometry(*main).mapped; }));
    auto activate = [&](std::vector<std::string> prefix) {
        std::vector<std::string> argv = std::move(prefix);
        for (const char* a :
             {"gdbus", "call", "--session", "--dest", "com.corvane.desktop", "--object-path",
              "/com/corvane/desktop/Instance", "--method", "com.corvane.desktop.Instance.Activate", "['corvane']", "/"})
            argv.emplace_back(a);
        std::string output;
        int status = run_command(argv, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, &output);
        return std::make_pair(status, output);
    };
    auto foreign = activate({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_NE(foreign.first, 0);
    EXPECT_THAT(foreign.second, HasSubstr("AccessDenied"));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(x.geometry(*main).mapped) << "another user's call brings nothing forward";
    EXPECT_EQ(activate({}).first, 0);
    EXPECT_TRUE(eventually([&] { return x.geometry(*main).mapped; })) << "the same user's does";
}

// ------------------------------------------------------------ permissions

TEST_F(ShellGui, LosingPermissionsReleasesInputClosesTheApprovalAndShowsTheMainWindow) {
    App app({}, {{"CORVANE_TEST_HOLD_KEY", "1"}});
    auto main = app.xid("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(eventually([&] { return app.call(R"({"op":"ready"})") == "true"; }));
    app.call(R"({"op":"show_approval"})");
    ASSERT_TRUE(eventually([&] { return app.xid("approval").has_value(); }));
    x.request_close(*main);
    ASSERT_TRUE(eventually([&] { return !x.geometry(*main).mapped; }));
    app.wait_page("main");
    app.script("main",
               "window.ready = []; await window.__CORVANE__.listen('corvane://snapshot', (p) => "
               "window.ready.push(p.permissionsReady)); return null;");

    app.call(R"({"op":"permissions","capture":false})");
    EXPECT_TRUE(eventually([&] { return !app.xid("approval"); })) << "the approval window closes";
    EXPECT_TRUE(eventually([&] { return x.geometry(*main).mapped; })) << "the main window is shown";
    EXPECT_TRUE(eventually([&] { return !x.key_down(XK_Shift_L); })) << "injected input is released";
    EXPECT_THAT(app.log(), HasSubstr("revoke_video(System permissions are required)"));
    EXPECT_TRUE(eventually([&] { return app.script("main", "return window.ready") == "[false]"; }));

    // While permissions are missing the approval popup gives way to the main window.
    x.request_close(*main);
    ASSERT_TRUE(eventually([&] { return !x.geometry(*main).mapped; }));
    app.call(R"({"op":"show_approval"})");
    EXPECT_TRUE(eventually([&] { return x.geometry(*main).mapped; }));
    EXPECT_FALSE(app.xid("approval"));
}

// ------------------------------------------------------------ refusals

TEST_F(ShellGui, NavigationsOffTheOriginNewWindowsAndForeignFramesAreRefused) {
    App app;
    app.wait_page("main");
    app.script("main", "document.body.dataset.marker = 'kept'; return null;");
    for (const char* target :
         {"http://127.0.0.1:9/", "file:///etc/hostname", "data:text/html,<p>x</p>", "corvane://other/index.html"}) {
        app.script("main", std::string("location.href = '") + target + "'; return null;");
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(app.script("main", "return location.href + ' ' + document.body.dataset.marker"),
                  R"("corvane://localhost/index.html kept")")
            << target;
    }
    // A dropped file navigates the view the way a load does.
    app.call(R"({"op":"load","window":"main","uri":"file:///tmp/dropped.html"})");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(app.script("main", "return location.href + ' ' + document.body.dataset.marker"),
              R"("corvane://localhost/index.html kept")");

    EXPECT_EQ(app.script("main", "return window.open('corvane://localhost/index.html') === null"), "true");

    // The served policy holds in the real view: an inline script does not run.
    EXPECT_EQ(app.script("main", R"(
        const s = document.createElement('script');
        s.textContent = 'window.inlineRan = true';
        document.body.append(s);
        await new Promise((r) => setTimeout(r, 100));
        return window.inlineRan === true;)"),
              "false");

    // A frame inside the page has no bridge, and cannot reach the top frame's.
    auto frame = app.script("main", R"(
        const f = document.createElement('iframe');
        document.body.append(f);
        await new Promise((r) => setTimeout(r, 200));
        const w = f.contentWindow;
        const out = {bridge: typeof w.__CORVANE__, handlers: typeof (w.webkit && w.webkit.messageHandlers &&
                     w.webkit.messageHandlers.corvane)};
        let answered = false;
        w.addEventListener('corvane:reply', () => { answered = true; });
        w.dispatchEvent(new w.CustomEvent('corvane:invoke', {detail: JSON.stringify({id: 1, name: 'rename_group',
                         args: {name: 'from a frame'}})}));
        await new Promise((r) => setTimeout(r, 700));
        out.answered = answered;
        return out;)");
    EXPECT_EQ(frame, R"({"answered":false,"bridge":"undefined","handlers":"undefined"})");
    EXPECT_THAT(app.log(), Not(HasSubstr("from a frame")));
}

TEST_F(ShellGui, ADocumentOfAnotherOriginReachesNoCommandThroughTheBridge) {
    App app;
    app.wait_page("main");
    app.call(R"({"op":"load_foreign","window":"main","origin":"https://elsewhere.example/"})");
    std::string seen;
    ASSERT_TRUE(eventually([&] {
        seen = app.script("main", "return location.origin + ' ' + document.readyState + ' ' + typeof "
                                  "window.__CORVANE__");
        return seen == R"("https://elsewhere.example complete object")";
    })) << "the bridge's scripts are in every document of the top frame: " << seen;
    EXPECT_EQ(app.script("main", R"(
        const out = {};
        try { await window.__CORVANE__.invoke('rename_device', {name: 'from elsewhere'}); out.command = 'ran'; }
        catch (e) { out.command = e; }
        try { await window.__CORVANE__.listen('corvane://snapshot', () => {}); out.listen = 'listening'; }
        catch (e) { out.listen = e; }
        return out;)"),
              R"({"command":"Command rename_device not allowed by ACL","listen":"Command plugin:event|listen not )"
              R"(allowed by ACL"})");
    EXPECT_THAT(app.log(), Not(HasSubstr("from elsewhere")));
}

// ------------------------------------------------------------ the main window's timers

// Run also on two 2560x1440 monitors (ctest shell_gui_large_desk_test),
// where every permission read as granted before the set-up's last step in
// most starts: the launch hid its window, whose page then held the core's
// snapshots (an unseen page is not kept up to date) while the core listed
// the other computer.
TEST_F(ShellGui, AComputerFoundAsTheProgramStartsIsOnNearbyWithoutTheUserDoingAnything) {
    if (!page_built()) GTEST_FAIL() << kPageNotBuilt;
    App app({}, {{"CORVANE_TEST_READY_AT_START", "1"}, {"CORVANE_TEST_DISCOVER_AT_START", "Studio"}});
    auto main = app.xid("main");
    ASSERT_TRUE(main);
    app.wait_page("main");
    const char* shown = "return [...document.querySelectorAll('.discovery-card strong')].map((e) => e.textContent)";
    const auto state = [&] {
        return app.script("main", "return [document.visibilityState, (await window.__CORVANE__.invoke("
                                  "'get_snapshot', {})).nearbyDevices.map((d) => d.name)]") +
               " " + ::testing::PrintToString(x.geometry(*main)) + " WM_STATE " + std::to_string(x.wm_state(*main));
    };
    EXPECT_TRUE(eventually([&] { return app.script("main", shown) == R"(["Studio"])"; }, 10s))
        << app.script("main", shown) << ", the core and the window: " << state();
    // And one found later comes as the core publishes it.
    app.call(R"({"op":"discover","name":"Den"})");
    EXPECT_TRUE(eventually([&] { return app.script("main", shown) == R"(["Studio","Den"])"; }, 10s))
        << app.script("main", shown) << ", the core and the window: " << state();
    EXPECT_TRUE(x.geometry(*main).mapped);
}

TEST_F(ShellGui, TheMainWindowRefreshesOnItsTimerRechecksOnFocusAndItsToastGoes) {
    if (!page_built()) GTEST_FAIL() << kPageNotBuilt;
    App app;
    auto main = app.xid("main");
    ASSERT_TRUE(main);
    app.wait_page("main");
    ASSERT_TRUE(
        eventually([&] { return app.script("main", "return !!document.querySelector('.app-shell')") == "true"; }));
    {
        SCOPED_TRACE("a change no event tells of shows at the next refresh");
        app.call(R"({"op":"rename_quietly","name":"Polled Name"})");
        EXPECT_TRUE(eventually([&] {
            return app.script("main", "return document.querySelector('.topbar')?.textContent.includes('Polled "
                                      "Name') ?? false") == "true";
        }));
    }
    {
        SCOPED_TRACE("the window's focus rechecks the permissions");
        auto probes = [&] {
            auto log = app.log();
            std::size_t n = 0;
            for (auto at = log.find("probe\n"); at != std::string::npos; at = log.find("probe\n", at + 1)) ++n;
            return n;
        };
        // A recheck now: the monitor's own next probe is 30 s away.
        const auto before = probes();
        app.call(R"({"op":"permissions"})");
        ASSERT_TRUE(eventually([&] { return probes() > before; }));
        const auto rechecked = probes();
        ::Window other = XCreateSimpleWindow(x.display(), DefaultRootWindow(x.display()), 0, 0, 200, 100, 0, 0, 0);
        XMapRaised(x.display(), other);
        XSync(x.display(), False);
        ASSERT_TRUE(eventually([&] {
            x.activate(other);
            return x.active_window() == other;
        })) << "another window takes the focus";
        x.activate(*main);
        ASSERT_TRUE(eventually([&] { return x.active_window() == main; }));
        EXPECT_TRUE(eventually([&] { return probes() > rechecked; })) << "no recheck when the window got the focus";
        XDestroyWindow(x.display(), other);
        XSync(x.display(), False);
    }
    {
        SCOPED_TRACE("a toast goes by itself");
        ASSERT_EQ(app.script("main", "document.querySelector('.topbar .local-device').click(); return true"), "true");
        ASSERT_TRUE(eventually([&] {
            return app.script("main", R"(
                const i = document.querySelector('.rename-card__input'); if (!i) return false;
                Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, 'Toasted');
                i.dispatchEvent(new Event('input', {bubbles: true}));
                const save = document.querySelector('.rename-card__footer .button--primary');
                if (!save || save.disabled) return false; save.click(); return true;)") == "true";
        }));
        ASSERT_TRUE(eventually([&] {
            return app.script("main", "return document.querySelector('.toast')?.textContent ?? ''") ==
                   R"("This computer is now Toasted")";
        }));
        EXPECT_TRUE(eventually([&] { return app.script("main", "return !document.querySelector('.toast')") == "true"; }))
            << "the toast stays";
    }
}

}  // namespace
}  // namespace corvane::shell::gui
