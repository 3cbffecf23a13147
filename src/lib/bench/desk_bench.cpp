// What the real program costs at a desk, on the road's simulated computers
// with A and B joined and laid out side by side:
// - the pointer: A's pointer crosses into B, then XTest motion on A moves
//   B's pointer in small circles, first over B's own main window, then
//   away from it, then where it was with the window minimised (closed: no
//   page), then over it again; for each place the CPU of every process of
//   both programs per motion (the program, its web and network processes;
//   X servers beside them).
// - keys: the same for keys typed on A into B, with B's main window
//   focused under the pointer and then minimised.
// - large copies: a 20 MB text, a 30 MB and a 4 MB PNG and a 1 KB text
//   copied on A with xclip; for each, the time until B offers it (A's new
//   clipboard owner to B's, seen by X clients of the bench through XFixes),
//   and each program's resident memory before, at its peak from the copy
//   to 60 s after it (VmHWM, reset before the copy), 10 s and 60 s after;
//   beside each, its anonymous memory (what the allocators hold) and its
//   shared memory (drawing buffers it shares with the X server).
// Run by hand (root, the default preset built); not part of the tests.
// Usage: lib_desk_bench [--rate HZ] [--motions N] [--gtest_filter=DeskBench.Pointer*|DeskBench.Keys*|DeskBench.Copies*]
// (--motions also counts the keys)
// CORVANE_DESK_PROGRAM names another build of the test program to measure
// instead of this tree's, CORVANE_DESK_ENV=NAME=VALUE adds to the programs'
// environment, CORVANE_DESK_SCRIPT runs a script on B's page before the
// samples; CORVANE_DESK_PERF=DIR records B's processes with
// `perf record -g` during each pointer sample into DIR; CORVANE_DESK_SMAPS=DIR
// keeps B's /proc/PID/smaps at each point of each copy in DIR.

#include "image/png.hpp"
#include "lib/bench/processes.hpp"

#include <sys/wait.h>

#include <cmath>
#include <csignal>
#include <random>

namespace corvane::lib::testing {
namespace {

int g_rate = 125;
int g_motions = 2500;

// The main process's own figures, in kB.
unsigned long long status_kb(pid_t pid, const std::string& name) {
    return kb_of("\n" + read_file("/proc/" + std::to_string(pid) + "/status"), name);
}
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Resident memory, in kB: all of it, the anonymous part (the allocators'),
// and the shared memory mapped (drawing buffers shared with the X server).
struct Memory {
    unsigned long long rss = 0, anonymous = 0, shared = 0;
};
Memory memory_of(pid_t pid) {
    const std::string rollup = "\n" + read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    return {kb_of(rollup, "Rss"), kb_of(rollup, "Anonymous"), status_kb(pid, "RssShmem")};
}

// `perf record` of some processes for as long as it lives.
class Recording {
public:
    Recording(const std::vector<pid_t>& pids, const std::string& out) {
        std::string list;
        for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
        child_ = fork();
        if (child_ == 0) {
            execlp("perf", "perf", "record", "-q", "-F", "499", "-g", "-p", list.c_str(), "-o", out.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(1s);  // perf has attached
    }
    ~Recording() {
        if (child_ <= 0) return;
        ::kill(child_, SIGINT);
        int status = 0;
        waitpid(child_, &status, 0);
    }

private:
    pid_t child_ = -1;
};

class DeskBench : public Road {
protected:
    void SetUp() override {
        lean = true;
        more_environment = {"SPDLOG_LEVEL=info"};  // as a user runs it: the debug log is the tests'
        if (const char* other = std::getenv("CORVANE_DESK_PROGRAM"); other && *other) program = other;
        if (const char* more = std::getenv("CORVANE_DESK_ENV")) more_environment.emplace_back(more);
        Road::SetUp();
    }

    // Where B's main window's middle is on B's screen.
    std::optional<Pointer> middle_of_bs_window() {
        auto xid = b().control().xid("main");
        if (!xid) return std::nullopt;
        Display* d = reader->get();
        XWindowAttributes at{};
        if (!XGetWindowAttributes(d, *xid, &at) || at.map_state != IsViewable) return std::nullopt;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d, *xid, DefaultRootWindow(d), at.width / 2, at.height / 2, &x, &y, &child);
        return Pointer{x, y};
    }

    // Moves B's pointer, through motion on A, near `to`.
    bool steer_b_to(Pointer to) {
        return within(10s, [&] {
            const Pointer now = pointer_of(reader->get());
            if (std::abs(now.x - to.x) <= 4 && std::abs(now.y - to.y) <= 4) return true;
            nudge(std::clamp(to.x - now.x, -40, 40), std::clamp(to.y - now.y, -40, 40));
            std::this_thread::sleep_for(10ms);
            return false;
        });
    }

    // `count` motions on A in circles of 40 px at `rate` per second.
    void circle(int count, int rate) {
        const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
        auto next = Steady::now();
        int x = 40, y = 0;
        for (int i = 1; i <= count; ++i) {
            const double a = i * 0.1;
            const int nx = static_cast<int>(std::lround(40 * std::cos(a))), ny = static_cast<int>(std::lround(40 * std::sin(a)));
            nudge(nx - x, ny - y);
            x = nx, y = ny;
            next += step;
            std::this_thread::sleep_until(next);
        }
        XSync(driver->get(), False);
    }

    // B's main window minimised as its user does (through the window
    // manager), or shown again.
    void minimise_bs_window(bool minimised) {
        auto xid = b().control().xid("main");
        ASSERT_TRUE(xid);
        Display* d = reader->get();
        if (minimised) XIconifyWindow(d, *xid, DefaultScreen(d));
        else b().control().call(R"({"op":"show_main"})");
        XSync(d, False);
        ASSERT_TRUE(eventually(
            [&] {
                XWindowAttributes at{};
                return XGetWindowAttributes(d, *xid, &at) && (at.map_state == IsViewable) != minimised;
            },
            10s))
            << "B's main window did not " << (minimised ? "minimise" : "come back");
        std::this_thread::sleep_for(2s);  // its page has gone, or drawn
    }

    // `count` keys typed on A at `rate` per second.
    void type(int count, int rate) {
        constexpr unsigned kKeyE = 26;
        const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
        auto next = Steady::now();
        for (int i = 0; i < count; ++i) {
            key(kKeyE);
            next += step;
            std::this_thread::sleep_until(next);
        }
        XSync(driver->get(), False);
    }

    // Per thread of B's program (by name): CPU ticks and wake-ups.
    std::map<std::string, std::pair<unsigned long long, unsigned long long>> b_threads() {
        std::map<std::string, std::pair<unsigned long long, unsigned long long>> out;
        const std::string dir = "/proc/" + std::to_string(b().pid()) + "/task";
        for (pid_t tid : numbered_entries(dir)) {
            const auto task = dir + "/" + std::to_string(tid);
            const std::string status = "\n" + read_file(task + "/status");
            const std::string name = tid == b().pid() ? "(main)" : read_file(task + "/comm");
            auto& [ticks, wakes] = out[name.substr(0, name.find('\n'))];
            ticks += stat_of(task + "/stat").ticks;
            wakes += kb_of(status, "voluntary_ctxt_switches") + kb_of(status, "nonvoluntary_ctxt_switches");
        }
        return out;
    }

    // CPU ticks of each process of both programs and their X servers.
    std::map<std::string, unsigned long long> ticks() {
        std::map<std::string, unsigned long long> out;
        for (auto* c : {&a(), &b()})
            for (const auto& p : computer_processes(c->pid()))
                if (p.role != "avahi") out[c->host() + " " + p.role] += p.stat.ticks;
        return out;
    }

    void pointer_sample(const std::string& place, Pointer at) {
        ASSERT_TRUE(steer_b_to(at)) << "B's pointer did not reach " << place;
        std::this_thread::sleep_for(1s);
        sample("B's pointer " + place, "motion", [this] { circle(g_motions, g_rate); });
    }

    // The CPU of both programs' processes over what `work` does, per one of its `unit`s.
    void sample(const std::string& what, const std::string& unit, const std::function<void()>& work) {
        std::unique_ptr<Recording> recording;
        if (const char* dir = std::getenv("CORVANE_DESK_PERF")) {
            std::vector<pid_t> pids;
            for (const auto& p : computer_processes(b().pid()))
                if (part_of_program(p)) pids.push_back(p.pid);
            recording = std::make_unique<Recording>(pids, fmt::format("{}/{}.data", dir, what));
        }
        double load[1] = {};
        (void)getloadavg(load, 1);
        const auto before = ticks();
        const auto threads_before = b_threads();
        const auto t0 = Steady::now();
        work();
        const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
        const auto after = ticks();
        const auto threads_after = b_threads();
        recording.reset();
        const Pointer end = pointer_of(reader->get());
        std::printf("\n== %s: %d %ss at %d/s in %.1f s, load %.1f, B's pointer ended at %d,%d\n", what.c_str(),
                    g_motions, unit.c_str(), g_rate, seconds, load[0], end.x, end.y);
        const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
        double program_b = 0;
        for (const auto& [role, t] : after) {
            const auto was = before.contains(role) ? before.at(role) : 0;
            const double ms = 1000.0 * static_cast<double>(t - was) / hz;
            if (role.starts_with("b ") && role != "b X server") program_b += ms;
            std::printf("  %-14s CPU %7.0f ms, %6.1f us per %s\n", role.c_str(), ms, 1000.0 * ms / g_motions,
                        unit.c_str());
        }
        std::printf("  B's program, all its processes: %.2f s per 10,000 %ss\n", program_b / 1000.0 * 10'000 / g_motions,
                    unit.c_str());
        std::printf("  B's program's threads, CPU ms and wake-ups per %s:", unit.c_str());
        for (const auto& [name, now] : threads_after) {
            const auto was = threads_before.contains(name) ? threads_before.at(name) : std::pair{0ull, 0ull};
            // A thread of that name ended meanwhile: what is left does not compare.
            if (now.first < was.first || now.second < was.second) continue;
            const double ms = 1000.0 * static_cast<double>(now.first - was.first) / hz;
            const double wakes = static_cast<double>(now.second - was.second) / g_motions;
            if (ms > 0 || wakes >= 0.05) std::printf(" %s %.0f, %.2f;", name.c_str(), ms, wakes);
        }
        std::printf("\n");
        std::fflush(stdout);
    }

    struct Copy {
        std::string name;
        std::string target;
        Bytes bytes;
    };

    // B's mappings now, when CORVANE_DESK_SMAPS names a folder for them.
    void keep_smaps(const std::string& copy, const std::string& when) {
        const char* dir = std::getenv("CORVANE_DESK_SMAPS");
        if (!dir || !*dir) return;
        std::string name = copy + " " + when;
        std::ranges::replace(name, ' ', '-');
        std::ofstream(std::string(dir) + "/" + name + ".smaps")
            << read_file("/proc/" + std::to_string(b().pid()) + "/smaps");
    }

    // One copy on A until B offers it, with both programs' memory 10 s and 60 s after it.
    void copy_sample(const Copy& copy) {
        OwnerWatch on_a(*hosts, "a"), on_b(*hosts, "b");
        ASSERT_TRUE(on_a.ready() && on_b.ready()) << "no XFixes on the hosts' X servers";
        const auto file = dir / "copy";
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(copy.bytes.data()), static_cast<std::streamsize>(copy.bytes.size()));
        keep_smaps(copy.name, "before");
        std::map<std::string, Memory> rest, after10, after60;
        for (auto* c : {&a(), &b()}) {
            rest[c->host()] = memory_of(c->pid());
            reset_peak(c->pid());
        }
        on_a.forget();
        on_b.forget();
        std::optional<Steady::time_point> copied, offered;
        std::thread a_watch([&] { copied = on_a.next(20s); }), b_watch([&] { offered = on_b.next(30s); });
        shell("a", "xclip -selection clipboard -t " + copy.target + " -i " + file.string() + " >/dev/null 2>&1");
        a_watch.join();
        b_watch.join();
        const auto from = Steady::now();
        std::this_thread::sleep_until(from + 10s);
        for (auto* c : {&a(), &b()}) after10[c->host()] = memory_of(c->pid());
        keep_smaps(copy.name, "10s");
        double load[1] = {};
        (void)getloadavg(load, 1);
        std::this_thread::sleep_until(from + 60s);
        std::map<std::string, unsigned long long> peak;
        for (auto* c : {&a(), &b()}) {
            after60[c->host()] = memory_of(c->pid());
            peak[c->host()] = status_kb(c->pid(), "VmHWM");
        }
        keep_smaps(copy.name, "60s");
        std::printf("\n== %s (%.1f MB, %s), load %.1f: ", copy.name.c_str(), copy.bytes.size() / 1048576.0,
                    copy.target.c_str(), load[0]);
        if (copied && offered)
            std::printf("offered on B %.0f ms after A's copy\n",
                        std::chrono::duration<double, std::milli>(*offered - *copied).count());
        else std::printf("not offered on B within 30 s\n");
        for (auto* c : {&a(), &b()}) {
            const auto& h = c->host();
            auto shown = [](const Memory& m) {
                return fmt::format("{:.0f} ({:.0f}, {:.0f})", mb(m.rss), mb(m.anonymous), mb(m.shared));
            };
            std::printf(
                "  %s's program RSS (anonymous, shared) MB: %s before, %.0f at the peak, %s 10 s after, %s 60 s "
                "after\n",
                h.c_str(), shown(rest[h]).c_str(), mb(peak[h]), shown(after10[h]).c_str(), shown(after60[h]).c_str());
        }
        std::fflush(stdout);
    }
};

// Pixels that hardly compress, so that the PNG is about as big as asked.
Bytes noise_png(std::uint32_t side) {
    image::RgbaImage img{side, side, Bytes(std::size_t{side} * side * 4)};
    std::mt19937 random(side);
    for (std::size_t i = 0; i < img.pixels.size(); ++i)
        img.pixels[i] = i % 4 == 3 ? 0xFF : static_cast<std::uint8_t>(random());
    return image::encode_png(img).value();
}

Bytes text_of(std::size_t size) {
    Bytes out(size);
    std::mt19937 random(7);
    for (auto& c : out) c = static_cast<std::uint8_t>(' ' + random() % 94);
    return out;
}

TEST_F(DeskBench, Pointer) {
    ASSERT_NO_FATAL_FAILURE(join_a_to_b());
    ASSERT_NO_FATAL_FAILURE(lay_out_side_by_side());
    ASSERT_NO_FATAL_FAILURE(open_desks());
    ASSERT_TRUE(into_b()) << "input never crossed into B";
    std::this_thread::sleep_for(2s);  // what joining started has settled
    if (const char* script = std::getenv("CORVANE_DESK_SCRIPT")) std::printf("B's page ran: %s\n", b().page(script).c_str());
    const auto over = middle_of_bs_window();
    ASSERT_TRUE(over) << "B's main window is not shown";
    // Away: the far side of B's screen from A, below the window.
    const Pointer away{b_on_left ? 200 : kWidth - 200, kHeight - 150};
    ASSERT_TRUE(steer_b_to(*over)) << "B's pointer did not reach its window";
    std::this_thread::sleep_for(1s);
    sample("B's pointer resting over its window (as long as the motions take)", "motion",
           [] { std::this_thread::sleep_for(std::chrono::milliseconds(1000LL * g_motions / g_rate)); });
    pointer_sample("over its own window", *over);
    pointer_sample("away from its window", away);
    ASSERT_NO_FATAL_FAILURE(minimise_bs_window(true));
    pointer_sample("where its window was, minimised", *over);
    ASSERT_NO_FATAL_FAILURE(minimise_bs_window(false));
    // Shown again, the window may be placed elsewhere.
    const auto again = middle_of_bs_window();
    ASSERT_TRUE(again) << "B's main window is not shown again";
    pointer_sample("over its own window again", *again);
}

TEST_F(DeskBench, Keys) {
    ASSERT_NO_FATAL_FAILURE(join_a_to_b());
    ASSERT_NO_FATAL_FAILURE(lay_out_side_by_side());
    ASSERT_NO_FATAL_FAILURE(open_desks());
    ASSERT_TRUE(into_b()) << "input never crossed into B";
    std::this_thread::sleep_for(2s);  // what joining started has settled
    const auto over = middle_of_bs_window();
    ASSERT_TRUE(over) << "B's main window is not shown";
    ASSERT_TRUE(steer_b_to(*over)) << "B's pointer did not reach its window";
    auto xid = b().control().xid("main");
    ASSERT_TRUE(xid);
    XSetInputFocus(reader->get(), *xid, RevertToParent, CurrentTime);
    XSync(reader->get(), False);
    std::this_thread::sleep_for(1s);
    sample("keys into B's focused main window", "key", [this] { type(g_motions, g_rate); });
    ASSERT_NO_FATAL_FAILURE(minimise_bs_window(true));
    sample("keys on B with its main window minimised", "key", [this] { type(g_motions, g_rate); });
}

TEST_F(DeskBench, Copies) {
    ASSERT_NO_FATAL_FAILURE(join_a_to_b());
    std::this_thread::sleep_for(5s);  // what joining started has settled
    const Copy copies[] = {
        {"a 20 MB text", "UTF8_STRING", text_of(20'000'000)},
        {"a 30 MB image", "image/png", noise_png(3'160)},
        {"a 4 MB image", "image/png", noise_png(1'160)},
        {"a 1 KB text", "UTF8_STRING", text_of(1'000)},
    };
    for (const auto& copy : copies) ASSERT_NO_FATAL_FAILURE(copy_sample(copy));
}

}  // namespace
}  // namespace corvane::lib::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rate") corvane::lib::testing::g_rate = std::max(1, std::atoi(argv[i + 1]));
        if (arg == "--motions") corvane::lib::testing::g_motions = std::max(1, std::atoi(argv[i + 1]));
    }
    return RUN_ALL_TESTS();
}
