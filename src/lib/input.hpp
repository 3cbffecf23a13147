#pragma once
// Input sharing bound to the core: core::Input over InputSharing on this
// desktop's X server, with input::Host answered by AppCore's public
// operations and real-time sends going through the peer transport. Nothing
// runs until core::Input::start(), which the permission monitor calls; the
// displays are read from the X server from the first call on (the single
// fallback display without one).
//
// Not here: the capture, routing and injection rules (src/input).

#include "base/clock.hpp"
#include "lib/app.hpp"

#include <optional>
#include <string>

namespace corvane::lib {

struct InputOptions {
    // The X server; $DISPLAY when empty.
    std::string display;
    // The clock of the echo deadlines; the core's when absent. Captured events
    // carry real time, so a core on a manual clock needs the system's here.
    std::optional<Clock> clock;
};

// Puts input sharing in place of `neighbours.input` and binds it to the core
// through `neighbours.attach`.
void use_input_sharing(Neighbours& neighbours, InputOptions options = {});

}  // namespace corvane::lib
