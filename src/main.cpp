#include "base/log.hpp"

#include <cstdio>

int main() {
    corvane::log::init();
    std::puts("Corvane: the desktop shell is not built yet; nothing to start.");
    return 0;
}
