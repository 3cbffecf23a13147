#include "kestrin/ledger.hpp"

#include <algorithm>

namespace kestrin {

namespace {

enum class Class { Key, Button, Motion };

Class class_of(InjectionLedger::Kind kind) {
    using Kind = InjectionLedger::Kind;
    switch (kind) {
        case Kind::KeyPress:
        case Kind::KeyRelease: return Class::Key;
        case Kind::ButtonPress:
        case Kind::ButtonRelease: return Class::Button;
        case Kind::Motion: break;
    }
    return Class::Motion;
}

}  // namespace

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
    // One connection posts, so the server sees posts in the order noted: an
    // older note of the same key, button or the pointer whose event has not
    // come never will (a press of a key already down, which the server
    // drops), and would take the next real event of it for this process's.
    const auto same = [&](const Note& n) { return class_of(n.kind) == class_of(kind) && n.code == code; };
    const auto newer = notes_.erase(std::remove_if(notes_.begin(), it, same), it);
    notes_.erase(newer);
    return true;
}

}  // namespace kestrin
