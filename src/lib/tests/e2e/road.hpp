#pragma once
// The rig of the end-to-end roads: simulated computers A, B and C with the
// real program on each, a test relay on host R (the Internet, reached on a
// path that cutting the LAN between A and B leaves), the steps every road
// starts with (A joins B through the pages, B laid out beside A) and the
// test's own X clients: "physical" input on A, what B's server shows.
// Header-only, for the road tests.

#include "lib/tests/e2e/desktop_host.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status  // Xlib's, not ours

#include "lib/tests/x_client.hpp"
#include "relay/testrelay/test_relay.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>

namespace corvane::lib::testing {

using codec::JsonValue;
using codec::write_json;
using shell::gui::eventually;

inline std::string js_text(const std::string& text) { return write_json(JsonValue(text)); }

// A click on the first element under `selector` whose text holds `text`.
inline std::string click(const std::string& selector, const std::string& text = "") {
    return "const e = [...document.querySelectorAll(" + js_text(selector) + ")].find(e => e.textContent.includes(" +
           js_text(text) + ")); if (!e || e.disabled) return false; e.click(); return true";
}

// Typing into a React-controlled input: the native setter, then the event React listens to.
inline std::string type_into(const std::string& selector, const std::string& text) {
    return "const i = document.querySelector(" + js_text(selector) +
           "); if (!i) return false; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "
           "'value').set.call(i, " +
           js_text(text) + "); i.dispatchEvent(new Event('input', {bubbles: true})); return true";
}

inline const GroupMember* member(const storage::PersistedState& state, const std::string& id) {
    if (!state.group) return nullptr;
    for (const auto& m : state.group->state.members)
        if (m.id == id) return &m;
    return nullptr;
}

inline const LayoutNode* node(const storage::PersistedState& state, const std::string& id) {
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
inline Pointer pointer_of(Display* d) {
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
        // C joins later; R is the Internet, reached from A and B on a path
        // that cutting the LAN between them leaves; `more_hosts` are a road's own.
        std::vector<std::string> names{"a", "b"};
        if (!lean) names.insert(names.end(), {"c", "r"});
        names.insert(names.end(), more_hosts.begin(), more_hosts.end());
        std::vector<std::string> without_avahi = without_mdns;
        if (!lean) without_avahi.push_back("r");
        auto started = testhost::Hosts::start({.hosts = names,
                                               .without_avahi = without_avahi,
                                               .xvfb = fmt::format("{}x{}", kWidth, kHeight),
                                               .session_bus = true,
                                               .desktop = true});
        ASSERT_TRUE(started) << started.error().full();
        hosts = std::move(*started);
        if (!lean) {
            certificates = relay::testing::make_test_certificates({hosts->address("r")});
            std::ofstream(dir / "ca.pem") << certificates.ca_pem;
            ASSERT_NO_FATAL_FAILURE(start_relay(0));
            environment = {"CORVANE_RELAY_URL=" + relay->url(), "SSL_CERT_FILE=" + (dir / "ca.pem").string()};
        }
        environment.insert(environment.end(), more_environment.begin(), more_environment.end());
        for (const char* host : {"a", "b"}) start_program(host);
    }

    // The test relay on R, on `port` (0: one the system chooses).
    void start_relay(std::uint16_t port) {
        const std::string at = hosts->address("r");
        std::string failed;
        auto entered = hosts->in_network("r", [&] {
            try {
                relay = relay::testing::TestRelay::start({.tls_certificate_pem = certificates.server_certificate_pem,
                                                          .tls_key_pem = certificates.server_key_pem,
                                                          .auth_context = at,
                                                          .limits = {},
                                                          .port = port,
                                                          .listen_address = at});
            } catch (const std::exception& e) {
                failed = e.what();
            }
        });
        ASSERT_TRUE(entered && relay) << (entered ? failed : entered.error().full());
    }

    void start_program(const std::string& host) {
        computers.push_back(
            std::make_unique<DesktopHost>(*hosts, host, dir / host, program, environment, arguments[host]));
    }

    void TearDown() override {
        const bool keep = std::getenv("CORVANE_TEST_KEEP") != nullptr;
        if (HasFailure() || keep) {
            for (auto& c : computers) c->keep(dir);
            std::printf("screenshots and each computer's log are in %s\n", dir.c_str());
        }
        recorder.reset();
        reader.reset();
        driver.reset();
        computers.clear();
        relay.reset();
        hosts.reset();
        if (!HasFailure() && !keep) fs::remove_all(dir);
    }

    DesktopHost& a() { return *computers[0]; }
    DesktopHost& b() { return *computers[1]; }
    DesktopHost& c() { return *computers[2]; }

    static void ready(DesktopHost& c) {
        SCOPED_TRACE("readiness on " + c.host());
        ASSERT_TRUE(eventually([&] { return c.snapshot("s.permissionsReady") == "true"; }, 30s))
            << c.snapshot("s.capabilities") << "\n"
            << c.log();
    }
    static std::size_t members_saved(const DesktopHost& c) {
        auto s = c.saved();
        return s && s->group ? s->group->state.members.size() : 0;
    }

    // The device id and name the program chose for itself.
    static std::pair<std::string, std::string> self(DesktopHost& c) {
        auto state = c.saved();
        if (!state) return {};
        return {state->device.identity.id, state->device.identity.name};
    }

    // The two programs find each other, A asks to join B and B approves in
    // its approval window: one group, the same on both.
    void join_a_to_b() {
        ASSERT_TRUE(a().running() && b().running());
        for (auto* c : {&a(), &b()}) ASSERT_NO_FATAL_FAILURE(ready(*c));
        ASSERT_TRUE(eventually([&] { return a().probe("!!document.querySelector('.app-shell')") == "true"; }, 10s))
            << "the main window shows the stand-in page, not the front-end: build it first (make web)";
        std::tie(a_id, a_name) = self(a());
        std::tie(b_id, b_name) = self(b());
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
                           b().probe("document.querySelector('.approval-card')?.textContent.includes(" +
                                         js_text(a_name) + ")",
                                     "approval") == "true";
                },
                20s))
                << "B's approval window never showed A's request\n"
                << b().snapshot("s.pendingRequests");
            // A asked under a new key: B lists it once, under that key, not beside its old one.
            const std::string cards_of_a = "[...document.querySelectorAll('.discovery-card')].filter(c => "
                                           "c.textContent.includes(" + js_text(a_name) + ")).length";
            const std::string listed_once = "s.nearbyDevices.filter(d => d.name === " + js_text(a_name) +
                                            ").map(d => d.id).join() === s.pendingRequests[0]?.fromDevice.id";
            EXPECT_TRUE(eventually([&] { return b().snapshot(listed_once) == "true" && b().probe(cards_of_a) == "1"; },
                                   5s))
                << "B's Nearby shows A " << b().probe(cards_of_a) << " times: " << b().snapshot("s.nearbyDevices");
            ASSERT_TRUE(b().act(click(".approval-card__actions .button--primary"), "approval"));
        }
        {
            SCOPED_TRACE("both show one group");
            for (auto* c : {&a(), &b()}) {
                ASSERT_TRUE(eventually([&] { return c->snapshot("s.group?.members.length") == "2"; }, 20s))
                    << c->host() << ": " << c->snapshot("s.group");
                // Whoever is asked to name the new group does it in the page.
                if (c->probe("!!document.querySelector('.name-group-card')") == "true") {
                    EXPECT_EQ(c->page(click(".name-group-card .button--primary")), "true");
                }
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
    }

    // B goes to A's other side, level with it, through A's page's own command.
    void lay_out_side_by_side() {
        {
            SCOPED_TRACE("the layout changed on A reaches B's state file");
            // B goes to A's other side, level with it, through the page's own command.
            const std::string side = a().page(
                "const s = await window.__CORVANE__.invoke('get_snapshot', {});"
                "const l = s.group.layout.map(n => ({...n})); const me = l.find(n => n.deviceId === s.device.id);"
                "const other = l.find(n => n.deviceId !== s.device.id);"
                "other.x = other.x > me.x ? me.x - other.width : me.x + me.width; other.y = me.y;"
                "await window.__CORVANE__.invoke('update_layout', {layout: l}); return other.x < me.x ? 'left' : "
                "'right'");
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
    }

    // C starts with nothing configured and joins the group through A: C asks, A approves.
    void join_c_through_a() {
        const auto grouped = a().saved();
        const std::string group_name = grouped && grouped->group ? grouped->group->state.name : "";
        SCOPED_TRACE("C joins through A: C asks, A approves");
        start_program("c");
        ASSERT_TRUE(c().running());
        ASSERT_NO_FATAL_FAILURE(ready(c()));
        const std::string c_name = self(c()).second;
        ASSERT_TRUE(eventually(
            [&] {
                return c().probe(
                           "[...document.querySelectorAll('.discovery-card--group')].some(c => "
                           "c.textContent.includes(" +
                           js_text(group_name) + "))") == "true";
            },
            30s))
            << "C never showed the group " << group_name << " on Nearby: " << c().snapshot("s.nearbyGroups");
        // The card's request goes to whichever member C heard first; the
        // page's own command names A, once C has heard A itself.
        ASSERT_TRUE(eventually(
            [&] { return c().snapshot("s.nearbyDevices.some(d => d.id === " + js_text(a_id) + ")") == "true"; }, 30s))
            << "C never heard A: " << c().snapshot("s.nearbyDevices");
        EXPECT_EQ(c().page("await window.__CORVANE__.invoke('request_join', {peerId: " + js_text(a_id) +
                           ", groupId: " + js_text(group_id) + "}); return true"),
                  "true");
        ASSERT_TRUE(eventually(
            [&] {
                return a().has_window("approval") &&
                       a().probe(
                           "document.querySelector('.approval-card')?.textContent.includes(" + js_text(c_name) + ")",
                           "approval") == "true";
            },
            20s))
            << "A's approval window never showed C's request\n"
            << a().snapshot("s.pendingRequests");
        ASSERT_TRUE(a().act(click(".approval-card__actions .button--primary"), "approval"));
        ASSERT_TRUE(eventually([&] { return members_saved(c()) == 3; }, 20s)) << "C's state file never held the group";
        c_id = self(c()).first;
        for (auto* computer : {&a(), &b(), &c()})
            EXPECT_TRUE(eventually(
                [&] {
                    auto s = computer->saved();
                    return s && members_saved(*computer) == 3 && member(*s, c_id) && member(*s, a_id) &&
                           member(*s, b_id);
                },
                20s))
                << computer->host() << "'s state file does not hold the three members";
    }

    // Internet fallback turned on in A's page: both sign in to the relay.
    void turn_on_fallback() {
        SCOPED_TRACE("Internet fallback turned on in A's page: both sign in to the relay");
        ASSERT_EQ(a().page(click(".sidebar__item", "Settings")), "true");
        ASSERT_TRUE(eventually(
            [&] { return a().page(click("[role=switch][aria-label='Use Internet fallback']")) == "true"; }, 5s));
        ASSERT_EQ(a().page(click(".sidebar__item", "Edgegate")), "true");
        ASSERT_NO_FATAL_FAILURE(signed_in(30s));
    }
    void signed_in(std::chrono::milliseconds limit) {
        ASSERT_TRUE(eventually(
            [&] { return relay->is_signed_in(a_id) && relay->is_signed_in(b_id) && relay->session_count() == 1; },
            limit))
            << "A: " << a().snapshot("[s.runtime.relayStatus, s.runtime.relayError]")
            << " B: " << b().snapshot("[s.runtime.relayStatus, s.runtime.relayError]");
    }

    // The test's X clients: "physical" input on A, what B's server shows.
    void open_desks() {
        driver = std::make_unique<XClient>(*hosts, "a");
        reader = std::make_unique<XClient>(*hosts, "b");
        recorder = std::make_unique<KeyRecorder>(*hosts, "b");
        ASSERT_TRUE(driver->get() && reader->get() && recorder->open()) << "the test cannot open the hosts' X servers";
    }
    [[nodiscard]] int outward() const { return b_on_left ? -1 : 1; }
    void nudge(int dx, int dy) {
        XTestFakeRelativeMotionEvent(driver->get(), dx, dy, CurrentTime);
        XFlush(driver->get());
    }
    void key(unsigned code) {
        for (bool down : {true, false}) XTestFakeKeyEvent(driver->get(), code, down ? True : False, CurrentTime);
        XFlush(driver->get());
    }
    // Pushes A's pointer sideways until `done`; false after `limit`.
    bool push(int dx, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return within(limit, [&] {
            nudge(dx, 0);
            std::this_thread::sleep_for(5ms);
            return done();
        });
    }
    // Pushes A's pointer over the edge until B's pointer moves.
    bool into_b(std::chrono::milliseconds limit = 10s) {
        const Pointer before = pointer_of(reader->get());
        return push(
            100 * outward(),
            [&] {
                const Pointer now = pointer_of(reader->get());
                return now.x != before.x || now.y != before.y;
            },
            limit);
    }
    // Home, A's applications have the keyboard again: no grab of the program holds it.
    bool keyboard_free_on_a() {
        Display* d = driver->get();
        const int r = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (r == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
        XSync(d, False);
        return r == GrabSuccess;
    }
    bool focus_recorder() {
        return within(5s, [&] {
            recorder->focus();
            return recorder->focused();
        });
    }
    // E and R typed on A reach B's focused window: typed once, or (`again`)
    // typed over and over, as a first one may be lost on a link that died.
    bool typed_on_b(bool again) {
        constexpr unsigned kKeyE = 26, kKeyR = 27;
        const std::size_t before = recorder->typed().size();
        bool sent = false;
        return within(10s, [&] {
            if (again || !sent) {
                key(kKeyE);
                key(kKeyR);
                sent = true;
                if (again) std::this_thread::sleep_for(100ms);
            }
            const auto& seen = recorder->typed();
            return seen.size() >= before + 2 && seen[seen.size() - 2] == kKeyE && seen.back() == kKeyR;
        });
    }
    std::string shell(const std::string& host, const std::string& command) {
        auto out = hosts->run(host, {"sh", "-c", command}, testhost::Seconds(10));
        return out ? out->text : std::string();
    }
    // A copy of `text` on `from`, and what pastes on `to` until it is that text.
    void copy_pastes(const std::string& from, const std::string& to, const std::string& text) {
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

    static constexpr int kWidth = 1920;
    static constexpr int kHeight = 1080;
    fs::path dir;
    std::unique_ptr<testhost::Hosts> hosts;
    // Set before SetUp: a road's own hosts, the hosts that run no mDNS
    // daemon, whether A and B are alone (no C, no relay), a host's program
    // arguments, each program's further environment, and the program.
    std::vector<std::string> more_hosts;
    std::vector<std::string> without_mdns;
    bool lean = false;
    std::map<std::string, std::vector<std::string>> arguments;
    std::vector<std::string> more_environment;
    std::string program = CORVANE_DESKTOP_PROGRAM;
    relay::testing::TestCertificates certificates;
    std::unique_ptr<relay::testing::TestRelay> relay;
    std::vector<std::string> environment;  // each program's: the relay and its CA
    std::vector<std::unique_ptr<DesktopHost>> computers;
    std::string a_id, a_name, b_id, b_name, c_id, group_id;
    bool b_on_left = false;
    std::unique_ptr<XClient> driver, reader;
    std::unique_ptr<KeyRecorder> recorder;
};

}  // namespace corvane::lib::testing
