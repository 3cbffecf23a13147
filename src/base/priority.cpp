#include "base/priority.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane {

Status refuse_realtime_priority() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_RTPRIO, &none) != 0)
        return failf("could not take away the real-time priority limit: {}", std::strerror(errno));
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, sets) != 0)
        return failf("could not read this process's capabilities: {}", std::strerror(errno));
    auto& word = sets[CAP_TO_INDEX(CAP_SYS_NICE)];
    const auto nice = CAP_TO_MASK(CAP_SYS_NICE);
    if ((word.effective | word.permitted | word.inheritable) & nice) {
        word.effective &= ~nice;
        word.permitted &= ~nice;
        word.inheritable &= ~nice;
        if (::syscall(SYS_capset, &header, sets) != 0)
            return failf("could not give up CAP_SYS_NICE: {}", std::strerror(errno));
    }
    // A program that root starts gets every capability of the bounding set
    // again (another user's, none it was not given); dropping from the set
    // needs CAP_SETPCAP, which root has.
    if (::geteuid() == 0 && ::prctl(PR_CAPBSET_READ, CAP_SYS_NICE) == 1 && ::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE) != 0)
        return failf("could not keep CAP_SYS_NICE from the processes this one starts: {}", std::strerror(errno));
    return {};
}

}  // namespace corvane
