#include "shell/gtk/display_lost.hpp"

#include <X11/Xlib.h>

#include <unistd.h>
#include <cstdio>

namespace corvane::shell {

namespace {
void (*lost_handler)() = nullptr;

int on_io_error(Display*) {
    if (lost_handler) lost_handler();
    std::fflush(stdout);
    // Xlib ends the process if the handler returns; end it cleanly instead.
    _exit(0);
}
}  // namespace

void on_display_lost(void (*handler)()) {
    lost_handler = handler;
    XSetIOErrorHandler(on_io_error);
}

}  // namespace corvane::shell
