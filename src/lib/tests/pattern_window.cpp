// A small X client for the screen-view tests: covers the whole screen of
// DISPLAY with the test picture (media_pattern.hpp) in a window no window
// manager touches, prints "shown" once it is mapped, and stays until it is
// ended. With --moving a white square crosses the picture, one step every
// 10 ms, so that every frame differs from the last, and the mark in the
// top-left corner (media_pattern.hpp) counts up every 250 to 375 ms: for
// each new mark it prints "mark N T", T being the steady clock's time in
// nanoseconds once its X server has drawn it.

#include "lib/tests/media_pattern.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

int shift_of(unsigned long mask) { return std::countr_zero(mask); }

using corvane::lib::testing::kMarkBits;

// Draws `mark` into `cells`, a pixmap of the mark's size: black, then the
// white cells.
void draw_mark(Display* display, Pixmap cells, GC gc, unsigned long white, unsigned long black, int side,
               std::uint32_t mark) {
    XSetForeground(display, gc, black);
    XFillRectangle(display, cells, gc, 0, 0, static_cast<unsigned>(side) * corvane::lib::testing::kMarkColumns,
                   static_cast<unsigned>(side) * corvane::lib::testing::kMarkRows);
    XRectangle white_cells[kMarkBits];
    for (unsigned bit = 0; bit < kMarkBits; ++bit) {
        const bool lower = !corvane::lib::testing::mark_upper_white(mark, bit);
        const auto [x, y] = corvane::lib::testing::mark_cell(bit, lower, side);
        white_cells[bit] = {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(side),
                            static_cast<unsigned short>(side)};
    }
    XSetForeground(display, gc, white);
    XFillRectangles(display, cells, gc, white_cells, static_cast<int>(kMarkBits));
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
    // The mark is a child window: clearing the picture under the square
    // leaves it alone, and each new mark reaches it in one copy, so that no
    // frame catches it half drawn.
    const int side = static_cast<int>(corvane::lib::testing::mark_cell_side(width));
    const auto mark_width = static_cast<unsigned>(side) * corvane::lib::testing::kMarkColumns;
    const auto mark_height = static_cast<unsigned>(side) * corvane::lib::testing::kMarkRows;
    Window mark_window = 0;
    Pixmap cells = 0;
    if (moving) {
        mark_window = XCreateSimpleWindow(display, window, side, side, mark_width, mark_height, 0,
                                          BlackPixel(display, screen), BlackPixel(display, screen));
        cells = XCreatePixmap(display, mark_window, mark_width, mark_height, static_cast<unsigned>(depth));
        XMapWindow(display, mark_window);
    }
    XMapRaised(display, window);
    for (XEvent event;;) {
        XNextEvent(display, &event);
        if (event.type == MapNotify && event.xmap.window == window) break;
    }
    XClearWindow(display, window);
    XSync(display, False);
    std::printf("shown\n");
    std::fflush(stdout);
    if (!moving)
        for (XEvent event;;) XNextEvent(display, &event);
    const unsigned long white = WhitePixel(display, screen);
    const unsigned long black = BlackPixel(display, screen);
    constexpr int kSide = 64;
    // Between marks 250 ms and a random part as long as the slowest
    // quality's frame interval (125 ms), counted from the last one drawn:
    // marks fall at every phase of the view's capture cadence instead of in
    // step with it, and never two in one frame, however late a step comes.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> gap_ms(250, 374);
    std::uint32_t mark = 0;
    auto next_mark = std::chrono::steady_clock::now();
    for (unsigned step = 0;; ++step) {
        const int x = static_cast<int>((step * 8) % (width - kSide));
        const int y = static_cast<int>((step * 5) % (height - kSide));
        XClearWindow(display, window);
        XSetForeground(display, gc, white);
        XFillRectangle(display, window, gc, x, y, kSide, kSide);
        if (const auto now = std::chrono::steady_clock::now(); now >= next_mark) {
            next_mark = now + std::chrono::milliseconds(gap_ms(random));
            draw_mark(display, cells, gc, white, black, side, mark % (1u << kMarkBits));
            XCopyArea(display, cells, mark_window, gc, 0, 0, mark_width, mark_height, 0, 0);
            XSync(display, False);
            std::printf("mark %u %lld\n", mark, static_cast<long long>(steady_ns()));
            std::fflush(stdout);
            ++mark;
        } else {
            XFlush(display);
        }
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
        }
        usleep(10'000);
    }
}
