#pragma once
// A private X server for one test: Xvfb on a free display number, local
// socket only, stopped by its pid when the object goes.

#include <X11/Xlib.h>

#include <string>

namespace kestrin::testing {

class Xvfb {
public:
    // Starts Xvfb with one screen of width x height, without XTest when
    // `xtest` is false; empty name() when it could not start within 10 s
    // (error() says why).
    Xvfb(int width = 3840, int height = 1080, bool xtest = true);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }
    // Ends the server at once, as a crash would.
    void kill();

private:
    int pid_ = -1;
    std::string name_;
    std::string error_;
};

// A plain client connection of the test, closed when it goes; a server that
// went away does not end the test process.
struct Client {
    explicit Client(const std::string& name) : display(XOpenDisplay(name.c_str())) {
        XSetIOErrorHandler([](Display*) { return 0; });
        if (display)
            XSetIOErrorExitHandler(
                display, [](Display*, void*) {}, nullptr);
    }
    ~Client() {
        if (display) XCloseDisplay(display);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Display* display;
};

}  // namespace kestrin::testing
