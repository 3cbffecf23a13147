#include "kestrin/ledger.hpp"

#include <algorithm>

namespace kestrin {

void InjectionLedger::note(Kind kind, std::uint32_t code, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (notes_.size() >= kLimit) notes_.pop_front();
    notes_.push_back(Note{kind, code, now});
}

bool InjectionLedger::take(Kind kind, std::uint32_t code, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    while (!notes_.empty() && now - notes_.front().at > kExpiry) notes_.pop_front();
    auto it = std::find_if(notes_.begin(), notes_.end(),
                           [&](const Note& n) { return n.kind == kind && (kind == Kind::Motion || n.code == code); });
    if (it == notes_.end()) return false;
    notes_.erase(it);
    return true;
}

}  // namespace kestrin
