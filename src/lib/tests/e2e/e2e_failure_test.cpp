// What goes wrong around the road, on the road's rig with the real program:
// A is killed while it holds a key down on B, and comes back with its mDNS
// daemon gone; B's program is restarted; with the LAN between them cut the
// relay is killed and started again. A hostile computer on the same LAN
// attacks every listener all the while (with junk, 60 MiB messages from
// strangers, and a member's recorded first handshake message replayed), and
// each program holds no more memory and descriptors at the end than before.
// Each step is checked from outside the programs: B's X server, the pages,
// the relay, /proc.

#include "lib/tests/e2e/road.hpp"
#include "network/tests/resources.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

namespace corvane::lib::testing {
namespace {

using network::testing::Resources;
using network::testing::resources_of;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The keycodes an X server holds down.
std::vector<unsigned> keys_down(Display* d) {
    char map[32] = {};
    XQueryKeymap(d, map);
    std::vector<unsigned> down;
    for (unsigned code = 0; code < 256; ++code)
        if (map[code / 8] & (1 << (code % 8))) down.push_back(code);
    return down;
}

// What a process's descriptors are, counted by kind ("socket 12, pipe 4, ...").
std::string descriptor_kinds(pid_t pid) {
    std::map<std::string, int> kinds;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string target = fs::read_symlink(it->path(), ec).string();
        const auto colon = target.find(':');
        kinds[target.starts_with("/") || colon == std::string::npos ? "file" : target.substr(0, colon)]++;
    }
    std::string out;
    for (const auto& [kind, n] : kinds) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", kind, n);
    return out;
}

class Failures : public Road {
protected:
    Failures() { more_hosts = {"h"}; }

    // The program on computer `i` started again on its own home, its
    // permissions all ready.
    void restart(std::size_t i) {
        const std::string host = computers[i]->host();
        computers[i].reset();
        computers[i] = std::make_unique<DesktopHost>(*hosts, host, dir / host, CORVANE_DESKTOP_PROGRAM, environment);
        ASSERT_TRUE(computers[i]->running());
        ASSERT_NO_FATAL_FAILURE(ready(*computers[i]));
        EXPECT_EQ(self(*computers[i]).first, i == 0 ? a_id : b_id) << host << " came back as another computer";
    }

    // The pages of `who` show the group with every member online and sharing.
    void online_on(const std::vector<DesktopHost*>& who, std::chrono::milliseconds limit) {
        const std::string shown = "/^2 of 2 computers online$/";
        for (auto* c : who)
            EXPECT_TRUE(eventually(
                [&] {
                    auto saved = c->saved();
                    return saved && saved->group && saved->group->state.id == group_id &&
                           c->snapshot("s.group?.members.every(m => m.online)") == "true" &&
                           c->probe(shown +
                                    ".test(document.querySelector('.group-page .page-header p')?.textContent)") ==
                               "true";
                },
                limit))
                << c->host() << "'s page does not show the group with both online: "
                << c->snapshot("s.group?.members.map(m => [m.name, m.online, m.paused])") << "\n"
                << c->probe("document.querySelector('.app-shell')?.textContent");
    }

    void home() {
        EXPECT_TRUE(push(-200 * outward(), [&] { return keyboard_free_on_a(); })) << "input never came back to A";
    }
};

TEST_F(Failures, TheGroupOutlivesKillsRestartsARelayOutageAndAGoneMdnsDaemonWhileAHostileHostAttacks) {
    ASSERT_NO_FATAL_FAILURE(join_a_to_b());
    ASSERT_NO_FATAL_FAILURE(lay_out_side_by_side());
    ASSERT_NO_FATAL_FAILURE(open_desks());
    // On from the start, as the programs started again later find it saved.
    ASSERT_NO_FATAL_FAILURE(turn_on_fallback());

    // What each program holds in this state with no one attacking it (for
    // the record: the programs that end the road are started again later).
    std::vector<Resources> quiet;
    for (auto* c : {&a(), &b()}) quiet.push_back(resources_of(std::to_string(c->pid())));

    // The attack runs for the steps that follow (the hosts tear it down if they run longer):
    // the mixed one, 60 MiB messages from fresh keys at every listener, and
    // A's first handshake message replayed to B, as a capture of one of A's
    // heartbeats holds it (made from A's key, which its state file holds).
    // However slow the machine, the attack reaches what is checked at the end.
    const auto a_key = dir / "a-key";
    std::ofstream(a_key) << a().saved().value().device.private_key << std::endl;
    auto hostile = hosts->spawn("h", {CORVANE_HOSTILE_HOST, "--seconds", "60", "--attack", "mixed,big,replay",
                                      "--replay-key", a_key.string(), "--at-least",
                                      "tcp=101,handshakes=11,big=16,tries=100"});
    ASSERT_TRUE(hostile) << hostile.error().full();
    auto is = [](const char* word) { return [word](const std::string& l) { return l.find(word) != l.npos; }; };
    ASSERT_TRUE((*hostile)->wait_for_line(is("started"), testhost::Seconds(10)));
    const auto attacked = Clock::now();

    {
        SCOPED_TRACE("A is killed while it holds a key down on B: B ends with nothing held");
        constexpr unsigned kKeyA = 38;
        ASSERT_TRUE(into_b()) << "B's pointer never moved";
        XTestFakeKeyEvent(driver->get(), kKeyA, True, CurrentTime);
        XFlush(driver->get());
        ASSERT_TRUE(within(5s, [&] { return keys_down(reader->get()) == std::vector<unsigned>{kKeyA}; }))
            << "the key held on A was never held on B";
        const auto killed = Clock::now();
        a().kill();
        XTestFakeKeyEvent(driver->get(), kKeyA, False, CurrentTime);  // A's own server lets go of it too
        XFlush(driver->get());
        EXPECT_TRUE(within(60s, [&] { return keys_down(reader->get()).empty(); }))
            << "B still holds " << keys_down(reader->get()).size() << " keys a minute after A died";
        std::printf("B let go of the key %.2f s after A was killed\n", seconds_since(killed));
    }
    {
        SCOPED_TRACE("A starts again with its mDNS daemon stopped: they find each other by beacons");
        ASSERT_TRUE(hosts->avahi("a", false));
        const auto started = Clock::now();
        ASSERT_NO_FATAL_FAILURE(restart(0));
        ASSERT_NO_FATAL_FAILURE(online_on({&a(), &b()}, 30s));
        std::printf("A back and online on both pages %.1f s after it started\n", seconds_since(started));
        // Its daemon back, A goes on as it was.
        ASSERT_TRUE(hosts->avahi("a", true));
        ASSERT_NO_FATAL_FAILURE(online_on({&a(), &b()}, 10s));
    }
    {
        SCOPED_TRACE("B's program ended and started again: the group comes back from its state file");
        const auto ended = b().stop();
        EXPECT_TRUE(ended && *ended == 0) << "B did not end cleanly: " << (ended ? "" : ended.error().full());
        ASSERT_NO_FATAL_FAILURE(restart(1));
        ASSERT_NO_FATAL_FAILURE(online_on({&a(), &b()}, 30s));
        ASSERT_TRUE(into_b()) << "B's pointer never moved after B's restart; A: " << a().snapshot("s.runtime")
                              << "\nB: " << b().snapshot("s.runtime")
                              << "\nlayout on A: " << a().snapshot("s.group?.layout")
                              << "\nlayout on B: " << b().snapshot("s.group?.layout");
        home();
    }
    // The programs now run to the end, under attack: when the attack is over
    // they hold no more than they held here.
    const std::vector<pid_t> pids{a().pid(), b().pid()};
    std::vector<Resources> attacked_at;
    for (pid_t pid : pids) attacked_at.push_back(resources_of(std::to_string(pid)));

    ASSERT_NO_FATAL_FAILURE(signed_in(30s));
    ASSERT_TRUE(hosts->cut("a", "b"));
    {
        SCOPED_TRACE("the LAN cut: input reaches B over the relay");
        ASSERT_TRUE(into_b(20s)) << "B's pointer never moved with the LAN cut";
        home();
    }
    {
        SCOPED_TRACE("the relay killed and started again: input reaches B over it again");
        const std::uint16_t port = relay->port();
        relay.reset();
        ASSERT_NO_FATAL_FAILURE(start_relay(port));
        const auto back = Clock::now();
        ASSERT_NO_FATAL_FAILURE(signed_in(40s));
        ASSERT_TRUE(into_b(20s)) << "B's pointer never moved over the restarted relay";
        std::printf("input reached B %.1f s after the relay came back\n", seconds_since(back));
        EXPECT_GT(relay->frames_forwarded(), 0u) << "nothing passed through the restarted relay";
        home();
    }
    ASSERT_TRUE(hosts->restore("a", "b"));

    {
        SCOPED_TRACE("the attack reached every listener and left the programs as they were");
        // An attack that had not reached its counts at 60 s goes on, up to four times as long.
        auto report = (*hostile)->wait_for_line(is("targets"), testhost::Seconds(240));
        ASSERT_TRUE(report) << report.error().full();
        std::printf("hostile host, 60 s of attack, reported %.0f s after it began: %s\n", seconds_since(attacked),
                    report->c_str());
        auto counts = codec::parse_json(*report);
        ASSERT_TRUE(counts) << *report;
        auto count = [&](const char* name) { return counts->get(name)->as_number()->u; };
        EXPECT_GE(count("targets"), 2u) << *report;
        EXPECT_GT(count("tcp"), 100u) << *report;
        EXPECT_GT(count("handshakes"), 10u) << *report;
        EXPECT_GE(count("big"), 16u) << *report;
        EXPECT_EQ(count("cut"), count("big")) << "a 60 MiB message from a stranger went through: " << *report;
        EXPECT_GE(count("tries"), 100u) << *report;
        EXPECT_GT(count("answered"), 0u) << *report;
        EXPECT_EQ(count("closed"), count("answered")) << "a replayed copy was still held at the end: " << *report;
        for (std::size_t i = 0; i < pids.size(); ++i) {
            Resources now;
            EXPECT_TRUE(eventually(
                [&] {
                    now = resources_of(std::to_string(pids[i]));
                    return network::testing::flat(attacked_at[i], now);
                },
                20s))
                << computers[i]->host() << " holds " << now.rss_kb << " kB and " << now.fds
                << " descriptors after the attack, " << attacked_at[i].rss_kb << " kB and " << attacked_at[i].fds
                << " when it ran under it";
            auto figures = [](const Resources& r) { return fmt::format("{} kB, {} descriptors", r.rss_kb, r.fds); };
            std::printf("%s: %s before the attack (its first run); %s under it; %s after (%s)\n",
                        computers[i]->host().c_str(), figures(quiet[i]).c_str(), figures(attacked_at[i]).c_str(),
                        figures(now).c_str(), descriptor_kinds(pids[i]).c_str());
        }
        ASSERT_NO_FATAL_FAILURE(online_on({&a(), &b()}, 30s));
    }
}

// By hand (--gtest_also_run_disabled_tests), nothing asserted on the figures:
// the idle CPU and memory of each program in a group of three, and how long
// a copy on A takes to paste on B through the relay with the LAN cut.
TEST_F(Failures, DISABLED_MeasureIdleGroupOfThreeAndTheClipboardOverTheRelay) {
    ASSERT_NO_FATAL_FAILURE(join_a_to_b());
    ASSERT_NO_FATAL_FAILURE(join_c_through_a());
    auto cpu_seconds = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; fields >> field && i <= 15; ++i)
            if (i >= 14) ticks += std::stod(field);  // utime, stime
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    };
    auto load = [] {
        std::ifstream in("/proc/loadavg");
        std::string one, five;
        in >> one >> five;
        return one + " " + five;
    };
    std::this_thread::sleep_for(5s);  // the join's own traffic settles
    std::vector<double> before;
    for (auto& c : computers) before.push_back(cpu_seconds(c->pid()));
    const auto idle_from = Clock::now();
    std::this_thread::sleep_for(60s);
    const double wall = seconds_since(idle_from);
    for (std::size_t i = 0; i < computers.size(); ++i)
        std::printf("idle %s: %.2f%% of one core over %.0f s, %llu kB resident\n", computers[i]->host().c_str(),
                    100 * (cpu_seconds(computers[i]->pid()) - before[i]) / wall, wall,
                    static_cast<unsigned long long>(resources_of(std::to_string(computers[i]->pid())).rss_kb));
    std::printf("load average %s\n", load().c_str());

    // Ten copies on A, each until it pastes on B.
    auto copies = [&](const char* path) {
        std::vector<double> ms;
        for (int i = 0; i < 10; ++i) {
            const std::string text = fmt::format("copied {} {}", path, i);
            const auto file = dir / "copied";
            std::ofstream(file, std::ios::binary) << text;
            const auto copied = Clock::now();
            shell("a", "xclip -selection clipboard -i " + file.string() + " >/dev/null 2>&1");
            ASSERT_TRUE(within(15s, [&] {
                return shell("b", "timeout 5 xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null") == text;
            }));
            ms.push_back(1000 * seconds_since(copied));
        }
        std::sort(ms.begin(), ms.end());
        std::printf("a copy on A pasted on B %s: min %.0f ms, median %.0f ms, max %.0f ms (10 copies); load %s\n", path,
                    ms.front(), ms[ms.size() / 2], ms.back(), load().c_str());
    };
    ASSERT_NO_FATAL_FAILURE(copies("over the LAN"));
    ASSERT_NO_FATAL_FAILURE(turn_on_fallback());
    ASSERT_TRUE(hosts->cut("a", "b"));
    ASSERT_TRUE(eventually(
        [&] { return a().snapshot("s.runtime.peerConnectionPaths?.[" + js_text(b_id) + "]") == R"("relay")"; }, 40s));
    ASSERT_NO_FATAL_FAILURE(copies("over the relay"));
}

}  // namespace
}  // namespace corvane::lib::testing
