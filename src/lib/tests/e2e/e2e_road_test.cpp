// The whole road a user takes, on two simulated computers running the real
// program with nothing configured: they find each other, one asks to join and
// the other approves in its approval window, the group is renamed, set up and
// laid out through the pages, and then pointer, keys, clipboard and the
// remote view cross between them. Each step is driven as a user drives it
// (clicks in the page, "physical" XTest input, an independent clipboard
// client) and checked where a user or a peer would see it (the other
// computer's page, X server and state file).

#include "lib/tests/e2e/desktop_host.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status  // Xlib's, not ours

#include "lib/tests/x_client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace corvane::lib::testing {
namespace {

using codec::JsonValue;
using codec::write_json;
using shell::gui::eventually;

std::string js_text(const std::string& text) { return write_json(JsonValue(text)); }

// A click on the first element under `selector` whose text holds `text`.
std::string click(const std::string& selector, const std::string& text = "") {
    return "const e = [...document.querySelectorAll(" + js_text(selector) + ")].find(e => e.textContent.includes(" +
           js_text(text) + ")); if (!e || e.disabled) return false; e.click(); return true";
}

// Typing into a React-controlled input: the native setter, then the event React listens to.
std::string type_into(const std::string& selector, const std::string& text) {
    return "const i = document.querySelector(" + js_text(selector) +
           "); if (!i) return false; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "
           "'value').set.call(i, " +
           js_text(text) + "); i.dispatchEvent(new Event('input', {bubbles: true})); return true";
}

const GroupMember* member(const storage::PersistedState& state, const std::string& id) {
    if (!state.group) return nullptr;
    for (const auto& m : state.group->state.members)
        if (m.id == id) return &m;
    return nullptr;
}

const LayoutNode* node(const storage::PersistedState& state, const std::string& id) {
    if (!state.group) return nullptr;
    for (const auto& n : state.group->state.layout)
        if (n.device_id == id) return &n;
    return nullptr;
}

// A window of the test on B's X server that takes the keyboard focus and
// records the key presses it receives, as an application there would.
class KeyRecorder {
public:
    KeyRecorder(const testhost::Hosts& hosts, const std::string& host) : client_(hosts, host) {
        Display* d = client_.get();
        if (!d) return;
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0);
        XSelectInput(d, window_, KeyPressMask);
        XMapRaised(d, window_);
        XSync(d, False);
    }
    [[nodiscard]] bool open() const { return client_.get() != nullptr; }
    void focus() {
        XSetInputFocus(client_.get(), window_, RevertToParent, CurrentTime);
        XSync(client_.get(), False);
    }
    [[nodiscard]] bool focused() const {
        Window w;
        int revert;
        XGetInputFocus(client_.get(), &w, &revert);
        return w == window_;
    }
    const std::vector<unsigned>& typed() {
        Display* d = client_.get();
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == KeyPress) typed_.push_back(e.xkey.keycode);
        }
        return typed_;
    }

private:
    XClient client_;
    Window window_ = 0;
    std::vector<unsigned> typed_;
};

struct Pointer {
    int x = 0, y = 0;
};
Pointer pointer_of(Display* d) {
    Window root, child;
    int wx, wy;
    unsigned mask;
    Pointer p;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &p.x, &p.y, &wx, &wy, &mask);
    return p;
}

class Road : public ::testing::Test {
protected:
    Road() { std::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        if (auto why = testhost::unavailable()) GTEST_SKIP() << *why;
        dir = fs::temp_directory_path() / ("corvane-e2e-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::printf("artefacts of this run: %s\n", dir.c_str());
        auto started = testhost::Hosts::start(
            {.hosts = {"a", "b"}, .xvfb = fmt::format("{}x{}", kWidth, kHeight), .session_bus = true, .desktop = true});
        ASSERT_TRUE(started) << started.error().full();
        hosts = std::move(*started);
        for (const char* host : {"a", "b"})
            computers.push_back(std::make_unique<DesktopHost>(*hosts, host, dir / host, CORVANE_DESKTOP_PROGRAM));
    }

    void TearDown() override {
        const bool keep = std::getenv("CORVANE_TEST_KEEP") != nullptr;
        if (HasFailure() || keep) {
            for (auto& c : computers) c->keep(dir);
            std::printf("screenshots and each computer's log are in %s\n", dir.c_str());
        }
        computers.clear();
        hosts.reset();
        if (!HasFailure() && !keep) fs::remove_all(dir);
    }

    DesktopHost& a() { return *computers[0]; }
    DesktopHost& b() { return *computers[1]; }

    // The device id and name the program chose for itself.
    static std::pair<std::string, std::string> self(DesktopHost& c) {
        auto state = c.saved();
        if (!state) return {};
        return {state->device.identity.id, state->device.identity.name};
    }

    static constexpr int kWidth = 1920;
    static constexpr int kHeight = 1080;
    fs::path dir;
    std::unique_ptr<testhost::Hosts> hosts;
    std::vector<std::unique_ptr<DesktopHost>> computers;
};

TEST_F(Road, TwoComputersJoinThroughTheirPagesAndShareInputClipboardAndScreen) {
    ASSERT_TRUE(a().running() && b().running());
    for (auto* c : {&a(), &b()}) {
        SCOPED_TRACE("readiness on " + c->host());
        ASSERT_TRUE(eventually([&] { return c->snapshot("s.permissionsReady") == "true"; }, 30s))
            << c->snapshot("s.capabilities") << "\n"
            << c->log();
    }
    ASSERT_TRUE(eventually([&] { return a().probe("!!document.querySelector('.app-shell')") == "true"; }, 10s))
        << "the main window shows the stand-in page, not the front-end: build it first (make web)";
    auto [a_id, a_name] = self(a());
    auto [b_id, b_name] = self(b());
    ASSERT_FALSE(a_id.empty() || b_id.empty()) << "each program saves its own identity at start";

    {
        SCOPED_TRACE("each shows the other on Nearby");
        for (auto [seer, seen] : {std::pair{&a(), b_name}, std::pair{&b(), a_name}})
            ASSERT_TRUE(eventually(
                [&] {
                    return seer->probe(
                               "[...document.querySelectorAll('.discovery-card')].some(c => "
                               "c.textContent.includes(" +
                               js_text(seen) + "))") == "true";
                },
                30s))
                << seer->host() << " never showed " << seen << "\n"
                << seer->snapshot("s.nearbyDevices");
    }
    {
        SCOPED_TRACE("A asks to join B, B approves in its approval window");
        ASSERT_EQ(a().page(click(".discovery-card", b_name)), "true");
        ASSERT_TRUE(eventually(
            [&] {
                return b().has_window("approval") &&
                       b().probe(
                           "document.querySelector('.approval-card')?.textContent.includes(" + js_text(a_name) + ")",
                           "approval") == "true";
            },
            20s))
            << "B's approval window never showed A's request\n"
            << b().snapshot("s.pendingRequests");
        ASSERT_EQ(b().page(click(".approval-card__actions .button--primary"), "approval"), "true");
    }
    std::string group_id;
    bool b_on_left = false;
    {
        SCOPED_TRACE("both show one group");
        for (auto* c : {&a(), &b()}) {
            ASSERT_TRUE(eventually([&] { return c->snapshot("s.group?.members.length") == "2"; }, 20s))
                << c->host() << ": " << c->snapshot("s.group");
            // Whoever is asked to name the new group does it in the page.
            if (c->probe("!!document.querySelector('.name-group-card')") == "true")
                EXPECT_EQ(c->page(click(".name-group-card .button--primary")), "true");
            EXPECT_TRUE(eventually(
                [&] {
                    return c->probe("document.querySelectorAll('.group-page .monitor-tile').length >= 2") == "true";
                },
                10s))
                << c->host() << "'s page does not show both computers";
        }
        a_id = self(a()).first;  // a computer asking to join takes a new key and id
        for (auto* c : {&a(), &b()}) {
            ASSERT_TRUE(eventually(
                [&] {
                    auto s = c->saved();
                    return s && member(*s, a_id) && member(*s, b_id);
                },
                10s))
                << c->host() << "'s state file does not hold the group of " << a_id << " and " << b_id << ": "
                << (c->saved() ? c->saved()->group.has_value() : false);
            const auto id = c->saved()->group->state.id;
            if (group_id.empty()) group_id = id;
            EXPECT_EQ(id, group_id) << "one group, the same on both";
        }
    }
    {
        SCOPED_TRACE("A is renamed through its page and B learns the name");
        ASSERT_EQ(a().page(click(".topbar .local-device")), "true");
        ASSERT_TRUE(eventually([&] { return a().page(type_into(".rename-card__input", "Atlas")) == "true"; }, 5s));
        ASSERT_TRUE(eventually([&] { return a().page(click(".rename-card__footer .button--primary")) == "true"; }, 5s));
        EXPECT_TRUE(eventually(
            [&] {
                auto s = a().saved();
                return s && s->device.identity.name == "Atlas" && s->device.custom_name;
            },
            10s))
            << "A's state file does not hold its new name";
        EXPECT_TRUE(eventually(
            [&] {
                auto s = b().saved();
                return s && member(*s, a_id) && member(*s, a_id)->name == "Atlas";
            },
            15s))
            << "B never learned A's new name: " << b().snapshot("s.group?.members");
    }
    {
        SCOPED_TRACE("a setting changed through A's Settings page is saved");
        ASSERT_EQ(a().page(click(".sidebar__item", "Settings")), "true");
        ASSERT_TRUE(eventually(
            [&] { return a().page(click("[role=switch][aria-label='Full-screen remote preview']")) == "true"; }, 5s));
        EXPECT_TRUE(eventually(
            [&] {
                auto s = a().saved();
                return s && s->settings.remote_view_enabled && s->settings.auto_fullscreen_remote_view;
            },
            10s))
            << "A's state file does not hold the setting";
        ASSERT_EQ(a().page(click(".sidebar__item", "Edgegate")), "true");
    }
    {
        SCOPED_TRACE("the layout changed on A reaches B's state file");
        // B goes to A's other side, level with it, through the page's own command.
        const std::string side = a().page(
            "const s = await window.__CORVANE__.invoke('get_snapshot', {});"
            "const l = s.group.layout.map(n => ({...n})); const me = l.find(n => n.deviceId === s.device.id);"
            "const other = l.find(n => n.deviceId !== s.device.id);"
            "other.x = other.x > me.x ? me.x - other.width : me.x + me.width; other.y = me.y;"
            "await window.__CORVANE__.invoke('update_layout', {layout: l}); return other.x < me.x ? 'left' : 'right'");
        ASSERT_TRUE(side == R"("left")" || side == R"("right")") << side;
        b_on_left = side == R"("left")";
        EXPECT_TRUE(eventually(
            [&] {
                auto s = b().saved();
                const LayoutNode* nb = s ? node(*s, b_id) : nullptr;
                const LayoutNode* na = s ? node(*s, a_id) : nullptr;
                return nb && na && nb->y == na->y &&
                       (b_on_left ? nb->x + nb->width == na->x : na->x + na->width == nb->x);
            },
            15s))
            << "B's state file did not follow A's layout";
    }

    // Physical input on A and what B's X server shows.
    XClient driver(*hosts, "a"), reader(*hosts, "b");
    KeyRecorder recorder(*hosts, "b");
    ASSERT_TRUE(driver.get() && reader.get() && recorder.open()) << "the test cannot open the hosts' X servers";
    const int outward = b_on_left ? -1 : 1;
    auto nudge = [&](int dx, int dy) {
        XTestFakeRelativeMotionEvent(driver.get(), dx, dy, CurrentTime);
        XFlush(driver.get());
    };
    auto key = [&](unsigned code) {
        for (bool down : {true, false}) XTestFakeKeyEvent(driver.get(), code, down ? True : False, CurrentTime);
        XFlush(driver.get());
    };
    // Pushes A's pointer sideways until `done`; false after 10 s.
    auto push = [&](int dx, const std::function<bool()>& done) {
        return within(10s, [&] {
            nudge(dx, 0);
            std::this_thread::sleep_for(5ms);
            return done();
        });
    };
    {
        SCOPED_TRACE("the pointer crosses A's edge into B");
        const Pointer before = pointer_of(reader.get());
        ASSERT_TRUE(push(100 * outward, [&] {
            const Pointer now = pointer_of(reader.get());
            return now.x != before.x || now.y != before.y;
        })) << "B's pointer never moved";
        const int entered = pointer_of(reader.get()).x;
        EXPECT_TRUE(b_on_left ? entered > kWidth * 3 / 4 : entered < kWidth / 4)
            << "B's pointer entered at x " << entered << ", not at the edge it shares with A";
        const int y = pointer_of(reader.get()).y;
        EXPECT_TRUE(within(5s, [&] {
            nudge(0, 40);
            std::this_thread::sleep_for(5ms);
            return pointer_of(reader.get()).y > y + 20;
        })) << "B's pointer did not follow A's motion";
    }
    {
        SCOPED_TRACE("A shows B's screen in its remote-view window");
        EXPECT_TRUE(eventually(
            [&] {
                return a().has_window("pip") &&
                       a().probe("document.querySelector('.pip-view__frame.is-visible')?.naturalWidth > 0", "pip") ==
                           "true";
            },
            20s))
            << "no frame of B was shown on A: " << a().snapshot("s.runtime.videoLease");
    }
    {
        SCOPED_TRACE("keys typed on A land in B's focused window");
        constexpr unsigned kKeyQ = 24, kKeyW = 25;
        ASSERT_TRUE(within(5s, [&] {
            recorder.focus();
            return recorder.focused();
        })) << "the test's window on B never took the focus";
        key(kKeyQ);
        key(kKeyW);
        EXPECT_TRUE(within(5s,
                           [&] {
                               return recorder.typed() == std::vector<unsigned>{kKeyQ, kKeyW};
                           }))
            << "B's window received " << recorder.typed().size() << " of the 2 keys typed on A";
    }
    {
        SCOPED_TRACE("the pointer comes back to A");
        // Home, A's applications have the keyboard again: no grab of the program holds it.
        auto keyboard_free_on_a = [&] {
            Display* d = driver.get();
            const int r = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
            if (r == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
            XSync(d, False);
            return r == GrabSuccess;
        };
        EXPECT_FALSE(keyboard_free_on_a()) << "A let its applications see input meant for B";
        ASSERT_TRUE(push(-200 * outward, keyboard_free_on_a)) << "input never came back to A";
        EXPECT_TRUE(eventually([&] { return a().snapshot("s.runtime.videoLease") == "null"; }, 10s))
            << "the remote view stayed open after the pointer came home";
    }
    auto shell = [&](const std::string& host, const std::string& command) {
        auto out = hosts->run(host, {"sh", "-c", command}, testhost::Seconds(10));
        return out ? out->text : std::string();
    };
    for (auto [from, to] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
        SCOPED_TRACE(fmt::format("a copy on {} pastes on {}", from, to));
        const std::string text = fmt::format("copied on {} \xc3\xa9", from);
        const auto file = dir / fmt::format("copy-{}", from);
        std::ofstream(file, std::ios::binary) << text;
        shell(from, "xclip -selection clipboard -i " + file.string() + " >/dev/null 2>&1");
        std::string pasted;
        EXPECT_TRUE(eventually(
            [&] {
                return (pasted = shell(to, "timeout 5 xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null")) ==
                       text;
            },
            15s))
            << "pasted: " << pasted;
    }
}

}  // namespace
}  // namespace corvane::lib::testing
