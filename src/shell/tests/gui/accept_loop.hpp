#pragma once
// The accept loop of the test programs' control socket. An accept that fails
// (the program's descriptors run out while a test attacks it) is told once
// and tried again after a pause that doubles up to a second, instead of at
// once and for ever: GLib's socket service would log each failure, millions
// of lines a minute. Never linked into the real program.

#include <gio/gio.h>

#include <chrono>
#include <functional>

namespace corvane::shell::testing {

inline constexpr std::chrono::milliseconds kFirstAcceptPause{50};
inline constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

// Accepts on `listener` (its reference is taken) from the thread-default
// main context on, handing each connection (with its reference) to `serve`.
void start_accepting(GSocketListener* listener, std::function<void(GSocketConnection*)> serve);

}  // namespace corvane::shell::testing
