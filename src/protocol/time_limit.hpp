#pragma once
// The length of a time limit. Limits are waits on an injectable clock
// (base/async/async.hpp: `within`), and a limit that passes cancels the step
// it bounds.

#include "base/clock.hpp"

namespace corvane::protocol {

using Timeout = MonoTime::duration;

}  // namespace corvane::protocol
