#include "shell/motion_pacing.hpp"

namespace corvane::shell {

bool MotionPacing::pass(MonoTime now, bool button_held, bool injected) {
    interval_ = injected ? kInjectedInterval : kInterval;
    if (button_held || !last_sent_ || now - *last_sent_ >= interval_) {
        holding_ = false;  // a newer move replaces the held one
        last_sent_ = now;
        return true;
    }
    holding_ = true;
    return false;
}

std::optional<MonoTime> MotionPacing::due() const {
    if (!holding_) return std::nullopt;
    return *last_sent_ + interval_;
}

void MotionPacing::sent_held(MonoTime now) {
    holding_ = false;
    last_sent_ = now;
}

}  // namespace corvane::shell
