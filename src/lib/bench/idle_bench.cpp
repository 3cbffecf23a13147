// What the real program costs while it waits: A, B and C joined in one group
// on the road's simulated computers (through their pages, as the road does),
// then left alone. For each sample, window open and window closed (each main
// window closed as its close button does, after which the program keeps no
// page), every process of each program (the program and the web and network
// processes it starts) with its CPU in percent of one core and its resident,
// proportional and private memory, the
// computer's X server and Avahi daemon beside it, and how often each of the
// program's threads woke up (voluntary context switches: a thread that
// sleeps and is woken counts one), which does not depend on the machine's
// load. Then the clipboard's latency: copies on A (xclip) until B and C
// offer them, from A's clipboard changing owner to B's and C's (each seen
// by an X client of the bench through XFixes, on the machine's one steady
// clock), and the memory the programs hold at once after the copies and
// 15 s later. Then what opening each window again costs: the time from the
// request to its fresh page drawn with the core's state, and the memory.
// Last, the three started again as the login item starts them (every
// permission granted, no window shown): a sample, and the first opening.
// Run by hand, through scripts/idle-bench.sh.
// Usage: lib_idle_bench [--seconds N] (60 by default, per sample); CORVANE_IDLE_PROGRAM names
// another build of the test program to measure instead of this tree's.

#include "lib/bench/processes.hpp"

#include <random>
#include <set>
#include <sstream>

namespace corvane::lib::testing {
namespace {

int g_seconds = 60;
constexpr int kCopies = 20;

class IdleBench : public Road {
protected:
    void SetUp() override {
        more_environment = {"SPDLOG_LEVEL=info"};  // as a user runs it: the debug log is the tests'
        // Another build of the program, to compare with (a copy of an earlier one, say).
        if (const char* other = std::getenv("CORVANE_IDLE_PROGRAM")) program = other;
        Road::SetUp();
    }

    // All three list the other two online on their Nearby.
    void all_online() {
        for (auto* c : {&a(), &b(), &c()})
            ASSERT_TRUE(eventually([&] { return c->snapshot("s.nearbyDevices.filter(d => d.online).length") == "2"; },
                                   30s))
                << c->host() << " sees " << c->snapshot("s.nearbyDevices");
    }

    // Each main window closed as its close button closes it, and with it
    // every page of the program.
    void close_main_windows() {
        for (auto* c : {&a(), &b(), &c()}) {
            auto xid = c->control().xid("main");
            ASSERT_TRUE(xid) << c->host() << " has no main window";
            XClient x(*hosts, c->host());
            Display* d = x.get();
            ASSERT_TRUE(d);
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = *xid;
            e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
            e.xclient.format = 32;
            e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, *xid, False, NoEventMask, &e);
            XSync(d, False);
            ASSERT_TRUE(eventually(
                [&] {
                    XWindowAttributes attributes{};
                    return XGetWindowAttributes(d, *xid, &attributes) && attributes.map_state != IsViewable;
                },
                10s))
                << c->host() << "'s main window is still shown";
        }
        for (auto* c : {&a(), &b(), &c()})
            ASSERT_TRUE(eventually([&] { return program_alone(*c); }, 10s))
                << c->host() << " keeps a page with its window closed";
    }

    // Where the time went, from the page's own timings (wall clock, the
    // same on every simulated computer): its document's start (the new web
    // process up), its script run (DOMContentLoaded waits for it) and its
    // first paint, each in ms after the request.
    std::string page_steps(DesktopHost& c, std::chrono::system_clock::time_point asked) {
        const double at = std::chrono::duration<double, std::milli>(asked.time_since_epoch()).count();
        auto answer = codec::parse_json(c.page(
            "const n = performance.getEntriesByType('navigation')[0]; "
            "const paint = performance.getEntriesByType('paint')[0]; const o = performance.timeOrigin - " +
            std::to_string(at) +
            "; return [o, o + n.domContentLoadedEventEnd, paint ? o + paint.startTime : null]"));
        const auto* steps = answer ? answer->as_array() : nullptr;
        if (!steps || steps->size() != 3) return "no page timings";
        auto ms = [&](std::size_t i) {
            const auto* n = (*steps)[i].as_number();
            if (!n) return std::string("-");
            using T = codec::JsonNumber::Type;
            const double v = n->type == T::Float ? n->f : n->type == T::Signed ? static_cast<double>(n->i)
                                                                                : static_cast<double>(n->u);
            return fmt::format("{:.0f}", v);
        };
        return fmt::format("document started {}, script run {}, first paint {} ms", ms(0), ms(1), ms(2));
    }

    // What opening the window again costs: the time from asking to the
    // window shown with its page drawn, and the memory it takes over closed.
    void reopen_main_windows(const std::string& what = "window opened again") {
        std::printf("\n== %s:\n", what.c_str());
        Range took, pss_closed, pss_open;
        for (auto* c : {&a(), &b(), &c()}) {
            const double closed = whole_pss(*c);
            auto xid = c->control().xid("main");
            ASSERT_TRUE(xid) << c->host() << " has no main window";
            XClient x(*hosts, c->host());
            ASSERT_TRUE(x.get());
            const auto t0 = Steady::now();
            const auto t0_wall = std::chrono::system_clock::now();
            c->control().call(R"({"op":"show_main"})");
            ASSERT_TRUE(eventually(
                [&] {
                    XWindowAttributes attributes{};
                    return XGetWindowAttributes(x.get(), *xid, &attributes) && attributes.map_state == IsViewable;
                },
                10s))
                << c->host() << "'s main window was not shown again";
            // The fresh page drawn with the core's state: a frame after its
            // group page is there.
            ASSERT_EQ(c->page("const frame = () => new Promise((r) => requestAnimationFrame(() => r(null))); "
                              "while (!document.querySelector('.app-shell .monitor-tile')) await frame(); "
                              "await frame(); return document.visibilityState"),
                      R"("visible")");
            const double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
            const std::string steps = page_steps(*c, t0_wall);
            std::this_thread::sleep_for(2s);  // what the page does once shown has settled
            const double open = whole_pss(*c);
            std::printf("computer %s: shown and drawn after %.0f ms (%s); whole program PSS %.1f MB closed, %.1f MB "
                        "open again\n",
                        c->host().c_str(), ms, steps.c_str(), closed, open);
            took.add(ms);
            pss_closed.add(closed);
            pss_open.add(open);
        }
        std::printf("%s, over the three computers: %s ms to shown and drawn; PSS %s MB closed, %s MB open\n",
                    what.c_str(), took.text("{:.0f}").c_str(), pss_closed.text("{:.0f}").c_str(),
                    pss_open.text("{:.0f}").c_str());
        std::fflush(stdout);
    }

    // The shared libraries the program's own process maps, and whether the
    // web engine is among them (it is opened with the first page).
    static void print_libraries(pid_t pid) {
        std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
        std::set<std::string> libraries;
        for (std::string line; std::getline(maps, line);)
            if (auto at = line.find('/'); at != std::string::npos && line.find(".so", at) != std::string::npos)
                libraries.insert(line.substr(at));
        const bool engine = std::any_of(libraries.begin(), libraries.end(),
                                        [](const std::string& l) { return l.find("libwebkit2gtk") != std::string::npos; });
        std::printf("            %zu libraries mapped, the web engine %s\n", libraries.size(),
                    engine ? "among them" : "not among them");
    }

    // Each program ended and started again as its login item starts it.
    void restart_as_login_item() {
        for (auto& computer : computers) {
            const std::string host = computer->host();
            auto stopped = computer->stop();
            ASSERT_TRUE(stopped && *stopped == 0) << host << " did not end cleanly";
            computer.reset();
            computer = std::make_unique<DesktopHost>(*hosts, host, dir / host, program, environment,
                                                     std::vector<std::string>{"--minimized"});
        }
    }

    // A pulse shown leaves the overlay's frame behind until WebKit drops a
    // hidden view's backing store, some seconds later: what the programs
    // hold at once after the last copy and once that is over.
    void memory_after_copies() {
        Range at_once, settled;
        for (auto* c : {&a(), &b(), &c()}) at_once.add(whole_pss(*c));
        std::this_thread::sleep_for(15s);
        for (auto* c : {&a(), &b(), &c()}) settled.add(whole_pss(*c));
        std::printf("\n== memory after the copies, windows closed: whole program PSS %s MB at once, %s MB 15 s later\n",
                    at_once.text("{:.0f}").c_str(), settled.text("{:.0f}").c_str());
        std::fflush(stdout);
    }

    // Copies on A offered on B and C: the time from A's new owner to theirs.
    void copies() {
        OwnerWatch on_a(*hosts, "a"), on_b(*hosts, "b"), on_c(*hosts, "c");
        ASSERT_TRUE(on_a.ready() && on_b.ready() && on_c.ready()) << "no XFixes on the hosts' X servers";
        std::vector<double> b_ms, c_ms;
        int lost = 0;
        std::mt19937 random(7);
        for (int i = 0; i < kCopies; ++i) {
            // Copies fall at every phase of whatever cadence the program has.
            std::this_thread::sleep_for(std::chrono::milliseconds(700 + random() % 600));
            for (auto* w : {&on_a, &on_b, &on_c}) w->forget();
            // Each watch waits on a thread of its own, so that each change is
            // timed as it arrives, whatever the copy's start costs.
            std::optional<Steady::time_point> copied, on_b_at, on_c_at;
            std::thread a_watch([&] { copied = on_a.next(6s); }), b_watch([&] { on_b_at = on_b.next(6s); }),
                c_watch([&] { on_c_at = on_c.next(6s); });
            const auto file = dir / "copy";
            std::ofstream(file) << "copy " << i << " on a";
            shell("a", "xclip -selection clipboard -i " + file.string() + " >/dev/null 2>&1");
            for (auto* t : {&a_watch, &b_watch, &c_watch}) t->join();
            for (auto [offered, into] : {std::pair{&on_b_at, &b_ms}, std::pair{&on_c_at, &c_ms}}) {
                if (copied && *offered)
                    into->push_back(std::chrono::duration<double, std::milli>(**offered - *copied).count());
                else ++lost;
            }
        }
        auto line = [](const char* host, std::vector<double> ms) {
            if (ms.empty()) return std::printf("  on %s: none offered\n", host), void();
            std::sort(ms.begin(), ms.end());
            std::printf("  on %s: %zu offered; median %.0f ms, p90 %.0f ms, min %.0f ms, max %.0f ms\n", host, ms.size(),
                        ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front(), ms.back());
        };
        std::printf("\n== clipboard: %d copies on A, from A's new clipboard owner to B's and C's (%d not seen)\n",
                    kCopies, lost);
        line("b", b_ms);
        line("c", c_ms);
        std::fflush(stdout);
    }

    void sample(const std::string& state) {
        double load[3] = {};
        (void)getloadavg(load, 3);
        std::vector<std::vector<Proc>> before;
        for (auto* c : {&a(), &b(), &c()}) before.push_back(computer_processes(c->pid()));
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
        std::vector<std::vector<Proc>> after;
        for (auto* c : {&a(), &b(), &c()}) after.push_back(computer_processes(c->pid()));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double load_after[3] = {};
        (void)getloadavg(load_after, 3);
        const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));

        std::printf("\n== %s: %.0f s, load average %.1f at the start, %.1f at the end, %ld CPUs online\n",
                    state.c_str(), elapsed, load[0], load_after[0], sysconf(_SC_NPROCESSORS_ONLN));
        std::map<std::string, Range> by_role;
        Range program_cpu, program_rss, program_pss, program_private, program_dirty, shares;
        std::map<std::string, Range> wakes;  // per thread name, per second, the range over the computers
        for (std::size_t i = 0; i < after.size(); ++i) {
            const std::string host = std::string(1, static_cast<char>('a' + i));
            double cpu_sum = 0, share = 0;
            unsigned long long rss = 0, pss = 0, private_kb = 0, dirty = 0;
            std::printf("computer %s:\n", host.c_str());
            std::map<std::string, double> thread_rates;
            for (const auto& p : after[i]) {
                const Proc* was = nullptr;
                for (const auto& q : before[i])
                    if (q.pid == p.pid && q.stat.started == p.stat.started) was = &q;
                const double cpu = 100.0 * ((p.stat.ticks - (was ? was->stat.ticks : 0)) / hz) / elapsed;
                std::printf("  %-9s pid %-7d %-16s CPU %6.2f %%  RSS %7.1f MB  PSS %7.1f MB  private %6.1f MB "
                            "(dirty %6.1f MB)%s\n",
                            p.role.c_str(), p.pid, p.stat.comm.c_str(), cpu, mb(p.rss_kb), mb(p.pss_kb),
                            mb(p.private_clean_kb + p.private_dirty_kb), mb(p.private_dirty_kb),
                            was ? "" : "  (started during the sample)");
                if (p.role == "corvane") print_libraries(p.pid);
                by_role[p.role].add(cpu);
                if (part_of_program(p)) {
                    cpu_sum += cpu;
                    rss += p.rss_kb;
                    pss += p.pss_kb;
                    private_kb += p.private_clean_kb + p.private_dirty_kb;
                    dirty += p.private_dirty_kb;
                } else {
                    share += cpu;
                }
                for (const auto& [tid, thread] : p.threads) {
                    unsigned long long earlier = 0;
                    if (was)
                        if (auto it = was->threads.find(tid); it != was->threads.end()) earlier = it->second.second;
                    thread_rates[thread.first] += (thread.second - earlier) / elapsed;
                }
            }
            for (const auto& p : before[i])
                if (std::none_of(after[i].begin(), after[i].end(), [&](const Proc& q) { return q.pid == p.pid; }))
                    std::printf("  %-9s pid %-7d ended during the sample\n", p.role.c_str(), p.pid);
            std::printf("  whole program: CPU %.2f %% of one core, RSS %.1f MB, PSS %.1f MB, private %.1f MB (dirty "
                        "%.1f MB); X server and Avahi %.2f %%\n",
                        cpu_sum, mb(rss), mb(pss), mb(private_kb), mb(dirty), share);
            std::printf("  corvane's threads, wake-ups per second:");
            for (const auto& [name, rate] : thread_rates) {
                std::printf(" %s %.1f;", name.c_str(), rate);
                wakes[name].add(rate);
            }
            std::printf("\n");
            program_cpu.add(cpu_sum);
            program_rss.add(mb(rss));
            program_pss.add(mb(pss));
            program_private.add(mb(private_kb));
            program_dirty.add(mb(dirty));
            shares.add(share);
        }
        std::printf("%s, over the three computers: whole program CPU %s %%, RSS %s MB, PSS %s MB, private %s MB "
                    "(dirty %s MB); X server and Avahi %s %%\n",
                    state.c_str(), program_cpu.text("{:.2f}").c_str(), program_rss.text("{:.0f}").c_str(),
                    program_pss.text("{:.0f}").c_str(), program_private.text("{:.0f}").c_str(),
                    program_dirty.text("{:.0f}").c_str(), shares.text("{:.2f}").c_str());
        std::printf("  CPU by process:");
        for (const auto& [role, range] : by_role) std::printf(" %s %s %%;", role.c_str(), range.text("{:.2f}").c_str());
        std::printf("\n  corvane's threads, wake-ups per second:");
        for (const auto& [name, range] : wakes) std::printf(" %s %s;", name.c_str(), range.text("{:.1f}").c_str());
        std::printf("\n");
        std::fflush(stdout);
    }
};

TEST_F(IdleBench, ThreeProgramsInOneGroup) {
    ASSERT_NO_FATAL_FAILURE(join_a_to_b());
    ASSERT_NO_FATAL_FAILURE(lay_out_side_by_side());
    ASSERT_NO_FATAL_FAILURE(join_c_through_a());
    ASSERT_NO_FATAL_FAILURE(all_online());
    // What joining started has settled.
    std::this_thread::sleep_for(10s);
    sample("window open");
    ASSERT_NO_FATAL_FAILURE(all_online());
    ASSERT_NO_FATAL_FAILURE(close_main_windows());
    std::this_thread::sleep_for(5s);
    sample("window closed");
    // Still one group at the end: the check runs the pages (opening them),
    // so it comes after the sample, and the windows are closed again after it.
    ASSERT_NO_FATAL_FAILURE(all_online());
    ASSERT_NO_FATAL_FAILURE(close_main_windows());
    ASSERT_NO_FATAL_FAILURE(copies());
    memory_after_copies();
    ASSERT_NO_FATAL_FAILURE(reopen_main_windows());
    ASSERT_NO_FATAL_FAILURE(restart_as_login_item());
    // Found each other again, settled; nothing here opens a window (the
    // connection pulses open and close their overlay's page).
    std::this_thread::sleep_for(20s);
    sample("started by the login item, no window shown");
    ASSERT_NO_FATAL_FAILURE(reopen_main_windows("window opened for the first time"));
    ASSERT_NO_FATAL_FAILURE(all_online());
}

}  // namespace
}  // namespace corvane::lib::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds") corvane::lib::testing::g_seconds = std::max(1, std::atoi(argv[i + 1]));
    return RUN_ALL_TESTS();
}
