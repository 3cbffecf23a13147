#pragma once
// What happens when the X server goes away under the program (the session
// ends): `handler` (if any) runs, then the process ends with `status`. Kept
// apart so that Xlib's macros stay out of every other source.

namespace corvane::shell {

void on_display_lost(void (*handler)(), int status = 0);

}  // namespace corvane::shell
