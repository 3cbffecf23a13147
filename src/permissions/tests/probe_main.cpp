// Runs the local-network probe once and prints its result (1 granted,
// 2 denied, 3 inconclusive); for the namespace test only.

#include "permissions/linux.hpp"

#include <chrono>
#include <cstdio>

int main() {
    auto start = std::chrono::steady_clock::now();
    int result = corvane::permissions::probe_network_with_avahi();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d %lld\n", result, static_cast<long long>(ms));
    return 0;
}
