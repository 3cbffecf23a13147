#pragma once
// What happens when the X server goes away under the program (the session
// ends): `handler` runs, then the process ends with status 0. Kept apart so
// that Xlib's macros stay out of every other source.

namespace corvane::shell {

void on_display_lost(void (*handler)());

}  // namespace corvane::shell
