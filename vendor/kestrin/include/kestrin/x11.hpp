#pragma once
// The X11 desktop: XInput2 raw events for capture (on a connection of their
// own, since raw events stop on the connection that holds a grab), an active
// keyboard and pointer grab on a second one while input goes to another
// computer, XTest for synthesis, XFixes to hide the cursor, RandR monitors
// for the displays. Keeps no X header out of this file.

#include "kestrin/backend.hpp"

#include <memory>
#include <string>

namespace kestrin {

// `display` names the X server ("" for $DISPLAY). Connections open on first
// use and again after the server went away.
std::unique_ptr<Backend> make_x11_backend(std::string display = {});

}  // namespace kestrin
