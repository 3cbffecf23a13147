#pragma once
// The tests' own X clients on a simulated computer's X server, and the
// bounded wait they poll with. Header-only.

#include "testhost.hpp"

#include <X11/Xlib.h>
#undef Status  // Xlib's, not ours

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace corvane::lib::testing {

using namespace std::chrono_literals;

// Waits at most `limit` for `done`, trying every 5 ms.
inline bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms))
        if (done()) return true;
    return done();
}

// A connection of the test to one computer's X server, opened from inside
// that computer's network namespace: the server's abstract socket lives
// there, and the root namespace may hold another server of that number.
class XClient {
public:
    XClient(const testhost::Hosts& hosts, const std::string& host) {
        const std::string name = hosts.display(host);
        (void)hosts.in_network(host, [&] {
            display_ = XOpenDisplay(name.c_str());
            // A server that went away fails the test instead of ending it.
            XSetIOErrorHandler([](Display*) { return 0; });
            if (display_)
                XSetIOErrorExitHandler(
                    display_,
                    [](Display* d, void*) { std::fprintf(stderr, "X server %s went away\n", DisplayString(d)); },
                    nullptr);
        });
    }
    ~XClient() {
        if (display_) XCloseDisplay(display_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    [[nodiscard]] Display* get() const { return display_; }

private:
    Display* display_ = nullptr;
};

}  // namespace corvane::lib::testing
