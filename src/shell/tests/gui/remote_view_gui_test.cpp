// The remote-view window's page in the real web view, read back from the X
// server as the user sees it: the viewed computer's pointer, moved across a
// plain frame, leaves nothing behind where it was.

#include "shell/tests/gui/harness.hpp"

#include "model/codec/json_value.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace corvane::shell::gui {
namespace {

using codec::JsonValue;
using codec::write_json;

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// What the X server shows of a window, by the root (composited) image.
class Shown {
public:
    Shown(Display* d, unsigned long window) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, window, &a)) return;
        Window child;
        XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x_, &y_, &child);
        image_ = XGetImage(d, DefaultRootWindow(d), x_, y_, static_cast<unsigned>(a.width),
                           static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    }
    ~Shown() {
        if (image_) XDestroyImage(image_);
    }
    Shown(const Shown&) = delete;
    Shown& operator=(const Shown&) = delete;

    [[nodiscard]] bool read() const { return image_ != nullptr; }
    [[nodiscard]] int width() const { return image_ ? image_->width : 0; }
    [[nodiscard]] int height() const { return image_ ? image_->height : 0; }
    [[nodiscard]] Rgb at(int x, int y) const {
        unsigned long p = XGetPixel(image_, x, y);
        return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
    }
    // Kept for a look when a check fails.
    void save_ppm(const std::filesystem::path& path) const {
        std::ofstream out(path, std::ios::binary);
        out << "P6\n" << width() << " " << height() << "\n255\n";
        for (int y = 0; y < height(); ++y)
            for (int x = 0; x < width(); ++x) {
                Rgb c = at(x, y);
                out.put(static_cast<char>(c.r)).put(static_cast<char>(c.g)).put(static_cast<char>(c.b));
            }
    }

private:
    int x_ = 0, y_ = 0;
    XImage* image_ = nullptr;
};

bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string string_of(const std::string& json) {
    auto value = codec::parse_json(json);
    const auto* text = value ? value->as_string() : nullptr;
    return text ? *text : std::string();
}

void emit(App& app, const std::string& event, const std::string& payload) {
    app.call(R"({"op":"emit","event":)" + write_json(JsonValue(event)) + R"(,"payload":)" +
             write_json(JsonValue(payload)) + "}");
}

// The pointer of the lease at (x, y), awaited until the page has drawn it.
void pointer_at(App& app, double x, double y) {
    emit(app, "corvane://cursor", fmt::format(R"({{"leaseId":"lease-1","x":{},"y":{},"visible":true}})", x, y));
    const std::string left = fmt::format("\"{}%\"", x * 100);
    std::string seen;
    EXPECT_TRUE(eventually([&] {
        seen = app.script("pip",
                          "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                          "return document.querySelector('.pip-cursor')?.style.left ?? null");
        return seen == left;
    })) << "the pointer was not drawn at " << left << ": " << seen;
}

class RemoteViewGui : public ::testing::Test {
protected:
    void SetUp() override {
        Desktop::get().clear();
        ASSERT_NE(display_, nullptr);
    }
    ~RemoteViewGui() override {
        if (display_) XCloseDisplay(display_);
    }
    Display* display_ = XOpenDisplay(Desktop::get().display().c_str());
};

TEST_F(RemoteViewGui, ThePointerLeavesNoTrailWhereItWas) {
    if (!page_built()) GTEST_FAIL() << kPageNotBuilt;
    App app;
    app.call(R"({"op":"show_pip","fullscreen":false})");
    std::optional<unsigned long> pip;
    ASSERT_TRUE(eventually([&] { return (pip = app.xid("pip")).has_value(); }));
    app.wait_page("pip");

    // A lease, then one plain grey frame of it at the window's own shape.
    const std::string snapshot = string_of(app.script("pip", R"(
        const s = await window.__CORVANE__.invoke('get_snapshot', {});
        s.runtime.videoLease = {id: 'lease-1', viewerDeviceId: 'test-computer', targetDeviceId: 'attic',
                                targetName: 'Attic', active: true, fullscreen: false, fps: 30, latencyMs: 12};
        return JSON.stringify(s);)"));
    ASSERT_FALSE(snapshot.empty());
    const std::string jpeg = string_of(app.script("pip", R"(
        const c = document.createElement('canvas');
        c.width = 880; c.height = 556;
        const g = c.getContext('2d');
        g.fillStyle = '#606060';
        g.fillRect(0, 0, c.width, c.height);
        return c.toDataURL('image/jpeg', 0.95).split(',')[1];)"));
    ASSERT_FALSE(jpeg.empty());
    // The page's own first snapshot, without a lease, may come after ours and
    // drop the lease: both are sent again until the frame stays shown.
    int frame_id = 0;
    ASSERT_TRUE(eventually([&] {
        emit(app, "corvane://snapshot", snapshot);
        emit(app, "corvane://video-frame",
             fmt::format(R"({{"leaseId":"lease-1","targetDeviceId":"attic","frameId":{},"capturedAtMs":1,)"
                         R"("width":880,"height":556,"jpegBase64":"{}"}})",
                         ++frame_id, jpeg));
        auto shown = [&] {
            return app.script("pip",
                              "return document.querySelector('.pip-view__frame.is-visible')?.complete ?? false") ==
                   "true";
        };
        if (!eventually(shown, 2s)) return false;
        std::this_thread::sleep_for(300ms);
        return shown();
    })) << "the frame was never shown";

    // Across the middle band, clear of the header, the footer and their shades.
    for (double x : {0.2, 0.35, 0.5, 0.65, 0.8}) ASSERT_NO_FATAL_FAILURE(pointer_at(app, x, 0.5));

    // Where the pointer was, only the frame shows: left of its last place,
    // beyond the reach of its glow.
    int stray = 0;
    Rgb first_stray;
    const auto artefact = std::filesystem::current_path() / "shell-remote-view-pointer.ppm";
    const bool clean = eventually(
        [&] {
            Shown shown(display_, *pip);
            if (!shown.read()) return false;
            const int w = shown.width(), h = shown.height();
            const Rgb frame = shown.at(w / 2, h * 3 / 4 - 8);
            stray = 0;
            for (int y = h / 2 - 24; y < h / 2 + 48; ++y)
                for (int x = w / 8; x < w * 8 / 10 - 26; ++x)
                    if (Rgb c = shown.at(x, y); !near(c, frame, 20) && stray++ == 0) first_stray = c;
            shown.save_ppm(artefact);
            return stray == 0;
        },
        5s);
    EXPECT_TRUE(clean) << stray << " pixels where the pointer was are not the frame's (the first one #" << std::hex
                       << first_stray.r << "," << first_stray.g << "," << first_stray.b << std::dec
                       << "); the window as shown: " << artefact;
}

}  // namespace
}  // namespace corvane::shell::gui
