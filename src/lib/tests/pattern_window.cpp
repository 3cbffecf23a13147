// A small X client for the screen-view tests: covers the whole screen of
// DISPLAY with the test picture (media_pattern.hpp) in a window no window
// manager touches, prints "shown" once it is mapped, and stays until it is
// ended. With --moving a white square crosses the picture, one step every
// 10 ms, so that every frame differs from the last.

#include "lib/tests/media_pattern.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int shift_of(unsigned long mask) { return std::countr_zero(mask); }

}  // namespace

int main(int argc, char** argv) {
    const bool moving = argc > 1 && std::strcmp(argv[1], "--moving") == 0;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const auto width = static_cast<unsigned>(DisplayWidth(display, screen));
    const auto height = static_cast<unsigned>(DisplayHeight(display, screen));
    Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    if (visual->c_class != TrueColor || depth < 24) {
        std::fprintf(stderr, "a true-colour screen of depth 24 is needed\n");
        return 1;
    }
    XImage* image =
        XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr, width, height, 32, 0);
    image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * height));
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            const auto [r, g, b] = corvane::lib::testing::pattern_pixel(x, y, width, height);
            XPutPixel(image, static_cast<int>(x), static_cast<int>(y),
                      (static_cast<unsigned long>(r) << shift_of(visual->red_mask)) |
                          (static_cast<unsigned long>(g) << shift_of(visual->green_mask)) |
                          (static_cast<unsigned long>(b) << shift_of(visual->blue_mask)));
        }
    const Window root = RootWindow(display, screen);
    // The picture as the window's background: the server repaints it itself.
    const Pixmap picture = XCreatePixmap(display, root, width, height, static_cast<unsigned>(depth));
    GC gc = XCreateGC(display, picture, 0, nullptr);
    XPutImage(display, picture, gc, image, 0, 0, 0, 0, width, height);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixmap = picture;
    attributes.event_mask = StructureNotifyMask;
    const Window window = XCreateWindow(display, root, 0, 0, width, height, 0, depth, InputOutput, visual,
                                        CWOverrideRedirect | CWBackPixmap | CWEventMask, &attributes);
    XMapRaised(display, window);
    for (XEvent event;;) {
        XNextEvent(display, &event);
        if (event.type == MapNotify) break;
    }
    XClearWindow(display, window);
    XSync(display, False);
    std::printf("shown\n");
    std::fflush(stdout);
    if (!moving)
        for (XEvent event;;) XNextEvent(display, &event);
    XSetForeground(display, gc, WhitePixel(display, screen));
    constexpr int kSide = 64;
    for (unsigned step = 0;; ++step) {
        const int x = static_cast<int>((step * 8) % (width - kSide));
        const int y = static_cast<int>((step * 5) % (height - kSide));
        XClearWindow(display, window);
        XFillRectangle(display, window, gc, x, y, kSide, kSide);
        XFlush(display);
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
        }
        usleep(10'000);
    }
}
