// The program's start takes real-time priority away from itself and from the
// processes it starts, whoever runs it, and says nothing when it had none.

#include "base/priority.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

namespace corvane {
namespace {

bool round_robin_allowed() {
    sched_param priority{.sched_priority = 5};  // WebKit's
    if (::sched_setscheduler(0, SCHED_RR, &priority) != 0) return false;
    sched_param none{.sched_priority = 0};
    return ::sched_setscheduler(0, SCHED_OTHER, &none) == 0;
}

// This process as user 65534, holding CAP_SYS_NICE alone when `nice`, else nothing.
bool become_user(bool nice) {
    if (::prctl(PR_SET_KEEPCAPS, nice ? 1 : 0) != 0 || ::setresuid(65534, 65534, 65534) != 0) return false;
    if (!nice) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    sets[CAP_TO_INDEX(CAP_SYS_NICE)].effective = sets[CAP_TO_INDEX(CAP_SYS_NICE)].permitted =
        CAP_TO_MASK(CAP_SYS_NICE);
    return ::syscall(SYS_capset, &header, sets) == 0;
}

// Each in a child process, so that what it gives up stays given up there; its
// exit status is the first check that failed (0 when none did).
TEST(RealtimePriority, NoneIsLeftWhoeverRunsTheProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    enum class Who { Root, UserWithNice, User };
    struct Case {
        const char* name;
        Who who;
    };
    for (const auto& c : {Case{"root", Who::Root}, Case{"a user given CAP_SYS_NICE", Who::UserWithNice},
                          Case{"a user", Who::User}}) {
        SCOPED_TRACE(c.name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.who != Who::Root && !become_user(c.who == Who::UserWithNice)) ::_exit(10);
            if (round_robin_allowed() != (c.who != Who::User)) ::_exit(11);
            if (!refuse_realtime_priority()) ::_exit(12);  // it would be logged at every start
            if (round_robin_allowed()) ::_exit(13);
            // What a program that root starts would get back.
            if (c.who == Who::Root && ::prctl(PR_CAPBSET_READ, CAP_SYS_NICE) != 0) ::_exit(14);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
}  // namespace corvane
