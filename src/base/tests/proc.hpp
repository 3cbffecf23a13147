#pragma once
// What the tests and benchmarks read of running processes in /proc: the stat
// line of a process or a thread, every process now, the tree of processes a
// program started, and which of their threads run real-time. Header-only.

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::testing {

// The whole file; empty once its process has ended.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fields of /proc/<pid>/stat (or of a task's) that are read.
struct Stat {
    std::string comm;
    pid_t ppid = 0;
    unsigned long long ticks = 0;  // user and system time
    unsigned long long started = 0;
    int policy = SCHED_OTHER;  // a thread's own; a process's is its main thread's
    bool valid = false;
};

inline Stat stat_of(const std::string& path) {
    Stat s;
    const std::string text = read_file(path);
    // The name may hold spaces and brackets: it ends at the last ')'.
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return s;
    s.comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f;  // f[0] is field 3 (state)
    for (std::string w; rest >> w;) f.push_back(w);
    if (f.size() < 39) return s;
    s.ppid = std::stoi(f[1]);
    s.ticks = std::stoull(f[11]) + std::stoull(f[12]);
    s.started = std::stoull(f[19]);
    s.policy = std::stoi(f[38]);  // field 41
    s.valid = true;
    return s;
}

inline std::vector<pid_t> numbered_entries(const std::string& dir) {
    std::vector<pid_t> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(std::atoi(e->d_name));
        closedir(d);
    }
    return out;
}

// Every process now, by id.
inline std::map<pid_t, Stat> process_stats() {
    std::map<pid_t, Stat> all;
    for (pid_t pid : numbered_entries("/proc"))
        if (auto s = stat_of("/proc/" + std::to_string(pid) + "/stat"); s.valid) all[pid] = s;
    return all;
}

// `root` and every process among `all` that it started, directly or not.
inline std::set<pid_t> tree_of(pid_t root, const std::map<pid_t, Stat>& all) {
    std::set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, s] : all)
            if (tree.contains(s.ppid) && tree.insert(pid).second) grew = true;
    }
    return tree;
}

// The processes of `root`'s tree by name, and its threads that run
// real-time (round-robin, FIFO or deadline) as "process: thread (policy N)".
struct RealTimeThreads {
    std::set<std::string> processes;
    std::vector<std::string> threads;
};

inline RealTimeThreads real_time_threads(pid_t root) {
    RealTimeThreads out;
    const auto all = process_stats();
    for (pid_t pid : tree_of(root, all)) {
        const auto it = all.find(pid);
        if (it == all.end()) continue;
        out.processes.insert(it->second.comm);
        const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
        for (pid_t tid : numbered_entries(dir)) {
            const Stat t = stat_of(dir + std::to_string(tid) + "/stat");
            if (!t.valid || t.policy == SCHED_OTHER || t.policy == SCHED_BATCH || t.policy == SCHED_IDLE) continue;
            out.threads.push_back(it->second.comm + ": " + t.comm + " (policy " + std::to_string(t.policy) + ")");
        }
    }
    return out;
}

}  // namespace corvane::testing
