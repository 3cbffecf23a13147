// Corvane: the desktop shell over the wired core.

#include "lib/desktop.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    int status = corvane::lib::run_desktop(argc, argv);
    // The permission monitor's thread is detached and may still run: end
    // without the static destructors it could race with.
    std::fflush(nullptr);
    std::_Exit(status);
}
