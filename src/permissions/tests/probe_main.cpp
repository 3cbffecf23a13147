// Runs the local-network check once and prints its result (1 granted,
// 3 not verified); for the namespace test only.

#include "permissions/linux.hpp"

#include <cstdio>

int main() {
    std::printf("%d\n", corvane::permissions::check_local_network());
    return 0;
}
