#include "shell/gtk/display_lost.hpp"

#include "base/log.hpp"

#include <X11/Xlib.h>

#include <unistd.h>
#include <cstdio>

namespace corvane::shell {

namespace {
void (*lost_handler)() = nullptr;
int lost_status = 0;

int on_io_error(Display*) {
    if (lost_handler) lost_handler();
    // No exit handlers run: the log lines still queued are written here.
    log::finish();
    std::fflush(stdout);
    // Xlib ends the process if the handler returns; end it cleanly instead.
    _exit(lost_status);
}
}  // namespace

void on_display_lost(void (*handler)(), int status) {
    lost_handler = handler;
    lost_status = status;
    XSetIOErrorHandler(on_io_error);
}

}  // namespace corvane::shell
