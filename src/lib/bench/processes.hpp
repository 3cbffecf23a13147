#pragma once
// What the benchmarks on the road's simulated computers read of a program:
// every process it started (the web and network processes included) with
// its CPU and memory, its computer's X server and Avahi daemon beside it,
// the wake-ups of its threads, and an X client that sees each new owner of a
// computer's clipboard at once. Header-only, for the benchmarks.

#include "base/tests/proc.hpp"
#include "lib/tests/e2e/road.hpp"

// Xlib's Status, which the road's headers took back, for XFixes' header.
#define Status int
#include <X11/extensions/Xfixes.h>
#undef Status

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::lib::testing {

using Steady = std::chrono::steady_clock;

// A client of one computer's X server that sees each new owner of its
// clipboard at once (XFixes).
class OwnerWatch {
public:
    OwnerWatch(const testhost::Hosts& hosts, const std::string& host) : x_(hosts, host) {
        Display* d = x_.get();
        int error = 0;
        if (!d || !XFixesQueryExtension(d, &event_, &error)) return;
        XFixesSelectSelectionInput(d, DefaultRootWindow(d), XInternAtom(d, "CLIPBOARD", False),
                                   XFixesSetSelectionOwnerNotifyMask);
        XSync(d, False);
        ready_ = true;
    }
    [[nodiscard]] bool ready() const { return ready_; }
    void forget() {
        while (XPending(x_.get())) {
            XEvent e;
            XNextEvent(x_.get(), &e);
        }
    }
    // When the clipboard next changed owner, or none after `limit`.
    std::optional<Steady::time_point> next(std::chrono::milliseconds limit) {
        const auto until = Steady::now() + limit;
        for (;;) {
            while (XPending(x_.get())) {
                XEvent e;
                XNextEvent(x_.get(), &e);
                if (e.type == event_ + XFixesSelectionNotify) return Steady::now();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd fd{ConnectionNumber(x_.get()), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left));
        }
    }

private:
    XClient x_;
    int event_ = 0;
    bool ready_ = false;
};

using corvane::testing::numbered_entries;
using corvane::testing::read_file;
using corvane::testing::Stat;
using corvane::testing::stat_of;

// kB of a "Name:   N kB" line.
inline unsigned long long kb_of(const std::string& text, const std::string& name) {
    const auto at = text.find("\n" + name + ":");
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + name.size() + 2, nullptr, 10);
}

inline std::string net_of(pid_t pid) {
    char buf[128] = {};
    const auto n = readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, n) : std::string();
}

// One process as the bench counts it.
struct Proc {
    pid_t pid = 0;
    std::string role;  // "corvane", "web 1", "network", "X server", "avahi", ...
    Stat stat;
    unsigned long long rss_kb = 0, pss_kb = 0;
    // Pages no other process maps (clean ones are file pages, which the
    // system may drop; dirty ones stay).
    unsigned long long private_clean_kb = 0, private_dirty_kb = 0;
    // Per thread (by id): name, wake-ups so far.
    std::map<pid_t, std::pair<std::string, unsigned long long>> threads;
};

inline void read_memory(Proc& p) {
    const std::string rollup = "\n" + read_file("/proc/" + std::to_string(p.pid) + "/smaps_rollup");
    p.rss_kb = kb_of(rollup, "Rss");
    p.pss_kb = kb_of(rollup, "Pss");
    p.private_clean_kb = kb_of(rollup, "Private_Clean");
    p.private_dirty_kb = kb_of(rollup, "Private_Dirty");
}

inline void read_threads(Proc& p) {
    const std::string dir = "/proc/" + std::to_string(p.pid) + "/task";
    for (pid_t tid : numbered_entries(dir)) {
        const std::string status = "\n" + read_file(dir + "/" + std::to_string(tid) + "/status");
        const std::string name = read_file(dir + "/" + std::to_string(tid) + "/comm");
        // The main thread carries the process's name, as every thread left unnamed does.
        const std::string shown = tid == p.pid ? "(main)" : name.substr(0, name.find('\n'));
        p.threads[tid] = {shown, kb_of(status, "voluntary_ctxt_switches") + kb_of(status, "nonvoluntary_ctxt_switches")};
    }
}

// The program at `root` with every process it started, and the X server and
// Avahi daemon of its computer (found by its network namespace).
inline std::vector<Proc> computer_processes(pid_t root) {
    std::map<pid_t, Stat> all = corvane::testing::process_stats();
    std::vector<Proc> out;
    const std::set<pid_t> tree = corvane::testing::tree_of(root, all);
    std::vector<std::pair<unsigned long long, pid_t>> web;  // by start: the main window's view is made first
    for (pid_t pid : tree) {
        if (!all.contains(pid)) continue;
        Proc p;
        p.pid = pid;
        p.stat = all[pid];
        const std::string& c = p.stat.comm;
        if (pid == root) p.role = "corvane";
        else if (c.starts_with("WebKitWebProces")) web.emplace_back(p.stat.started, pid);
        else if (c.starts_with("WebKitNetworkPr")) p.role = "network";
        else p.role = c;
        out.push_back(std::move(p));
    }
    std::sort(web.begin(), web.end());
    for (std::size_t i = 0; i < web.size(); ++i)
        for (auto& p : out)
            if (p.pid == web[i].second) p.role = "web " + std::to_string(i + 1);
    const std::string net = net_of(root);
    for (const auto& [pid, s] : all) {
        if (tree.contains(pid) || net_of(pid) != net) continue;
        const char* role = s.comm == "Xvfb" ? "X server" : s.comm.starts_with("avahi-daemon") ? "avahi" : nullptr;
        if (!role) continue;
        Proc p;
        p.pid = pid;
        p.role = role;
        p.stat = s;
        out.push_back(std::move(p));
    }
    for (auto& p : out) {
        read_memory(p);
        if (p.role == "corvane") read_threads(p);
    }
    return out;
}

inline bool part_of_program(const Proc& p) { return p.role != "X server" && p.role != "avahi"; }

inline double mb(unsigned long long kb) { return kb / 1024.0; }

// Every process of the program on that computer, in MB.
inline double whole_pss(const DesktopHost& c) {
    unsigned long long kb = 0;
    for (const auto& p : computer_processes(c.pid()))
        if (part_of_program(p)) kb += p.pss_kb;
    return mb(kb);
}

// Whether the program runs no process but its own: no page, no web or network process.
inline bool program_alone(const DesktopHost& c) {
    for (const auto& p : computer_processes(c.pid()))
        if (part_of_program(p) && p.role != "corvane") return false;
    return true;
}

struct Range {
    double lo = 1e300, hi = -1e300;
    void add(double v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    [[nodiscard]] std::string text(const char* format) const {
        if (lo > hi) return "-";
        const std::string a = fmt::format(fmt::runtime(format), lo), b = fmt::format(fmt::runtime(format), hi);
        return a == b ? a : a + "–" + b;
    }
};

}  // namespace corvane::lib::testing
