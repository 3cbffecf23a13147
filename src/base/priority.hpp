#pragma once
// Keeping a program's threads, and those of the programs it starts, off
// real-time scheduling.

#include "base/result.hpp"

namespace corvane {

// Keeps this process and those it starts (WebKit's web and network
// processes) from making a thread real-time on their own: WebKit makes its
// message threads round-robin wherever the system lets it, and one of them
// spinning on a lock that a normal thread holds keeps that thread off its CPU
// while real-time time is not throttled (a window opened a second late).
// Takes the real-time allowance away (RLIMIT_RTPRIO) and, run as root,
// CAP_SYS_NICE, which passes over it. Capabilities are each thread's own:
// called before any thread starts.
Status refuse_realtime_priority();

}  // namespace corvane
