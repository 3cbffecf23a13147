// The test relay as a program, for runs by hand and tests of whole nodes:
//   corvane-test-relay [--tls CERT.pem KEY.pem] [--auth-context HOST]
// It listens on 127.0.0.1, prints its URL and runs until it is stopped.

#include "relay/testrelay/test_relay.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    corvane::relay::testing::TestRelayOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tls" && i + 2 < argc) {
            options.tls_certificate_pem = read_file(argv[++i]);
            options.tls_key_pem = read_file(argv[++i]);
        } else if (arg == "--auth-context" && i + 1 < argc) {
            options.auth_context = argv[++i];
        } else {
            std::cerr << "usage: corvane-test-relay [--tls CERT.pem KEY.pem] [--auth-context HOST]\n";
            return 2;
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    auto relay = corvane::relay::testing::TestRelay::start(options);
    std::cout << relay->url() << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
