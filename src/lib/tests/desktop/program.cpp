// The real program (the desktop shell over the wired core) with the
// test-only control socket, for the tests that drive it on a simulated
// computer. Never installed; the program itself has no control socket.

#include "lib/desktop.hpp"
#include "shell/tests/gui/control.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    int status = corvane::lib::run_desktop(argc, argv, {.on_resident = [](corvane::shell::Shell& shell) {
                                               corvane::shell::testing::start_control(shell, nullptr);
                                           }});
    std::fflush(nullptr);
    std::_Exit(status);
}
