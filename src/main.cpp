// Corvane: the desktop shell over the wired core.

#include "base/log.hpp"
#include "lib/desktop.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    int status = corvane::lib::run_desktop(argc, argv);
    // The permission monitor's thread is detached and may still run: end
    // without the static destructors it could race with, and so without the
    // exit handler that writes the log lines still queued.
    corvane::log::finish();
    std::fflush(nullptr);
    std::_Exit(status);
}
