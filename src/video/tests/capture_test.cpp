// Choosing and capturing the display: the monitor rule, a real Xvfb screen
// holding a pattern drawn by the test as an independent X client, and the
// real-time feed over a scripted recorder.

#include "video/capture.hpp"
#include "clipboard/tests/xvfb.hpp"
#include "video/feed.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace corvane::video {
namespace {

using namespace std::chrono_literals;

TEST(MonitorChoice, PointerThenPrimaryThenFirst) {
    const Monitor left{1, 0, 0, 1920, 1080, false, "LEFT"};
    const Monitor right{2, 1920, 0, 1920, 1080, true, "RIGHT"};
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        std::optional<ScreenPoint> pointer;
        std::optional<std::uint32_t> chosen;
    };
    const Case cases[] = {
        {.name = "pointer on the left", .monitors = {left, right}, .pointer = ScreenPoint{100, 100}, .chosen = 1},
        {.name = "pointer at x = 1920 is on the right",
         .monitors = {left, right},
         .pointer = ScreenPoint{1920, 0},
         .chosen = 2},
        {.name = "no pointer: the primary", .monitors = {left, right}, .pointer = std::nullopt, .chosen = 2},
        {.name = "pointer outside: the primary", .monitors = {left, right}, .pointer = ScreenPoint{-5, 5}, .chosen = 2},
        {.name = "no primary: the first", .monitors = {left}, .pointer = ScreenPoint{5000, 5}, .chosen = 1},
        {.name = "no monitor", .monitors = {}, .pointer = ScreenPoint{0, 0}, .chosen = std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = choose_monitor(c.monitors, c.pointer);
        if (c.chosen) {
            ASSERT_TRUE(m) << c.name;
            EXPECT_EQ(m->id, *c.chosen) << c.name;
        } else {
            ASSERT_FALSE(m) << c.name;
            EXPECT_EQ(m.error().message(), "no display is available");
        }
    }
}

// A screen of one monitor whose capture says when it took the pixels.
class ScriptedScreen : public ScreenSource {
public:
    Result<std::vector<Monitor>> monitors() override { return std::vector{Monitor{1, 0, 0, 16, 8, true, "ONE"}}; }
    std::optional<ScreenPoint> pointer() override { return std::nullopt; }
    Result<image::RgbaImage> capture(const Monitor&) override {
        steps.push_back("pixels taken");
        return image::RgbaImage{16, 8, Bytes(16 * 8 * 4, 0x80)};
    }
    Result<std::unique_ptr<Recorder>> recorder(const Monitor&) override { return fail("no recorder"); }
    std::vector<std::string> steps;
};

TEST(OneShotCapture, TellsWhenThePixelsAreThereBeforeTheyAreEncoded) {
    ScriptedScreen screen;
    auto frame = capture_and_encode(screen, VideoQuality::Balanced, [&] { screen.steps.push_back("told"); });
    ASSERT_TRUE(frame) << frame.error().full();
    EXPECT_EQ(frame->width, 16u);
    EXPECT_EQ(screen.steps, (std::vector<std::string>{"pixels taken", "told"}));
}

// Draws on the root window: each pixel's colour from its position.
void draw_pattern(const std::string& display, std::uint32_t w, std::uint32_t h) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
    std::vector<std::uint8_t> row(std::size_t{w} * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            row[4 * x] = static_cast<std::uint8_t>(x + y);  // blue
            row[4 * x + 1] = static_cast<std::uint8_t>(y);  // green
            row[4 * x + 2] = static_cast<std::uint8_t>(x);  // red
            row[4 * x + 3] = 0;
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, static_cast<std::uint16_t>(w), 1, 0,
                      static_cast<std::int16_t>(y), 0, 24, static_cast<std::uint32_t>(row.size()), row.data());
    }
    xcb_free_gc(c, gc);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // wait until drawn
    xcb_disconnect(c);
}

// Pixels of a capture that differ from the drawn pattern, as RGBA.
int pattern_mismatches(const image::RgbaImage& image) {
    int wrong = 0;
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const auto* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
            wrong += p[0] != static_cast<std::uint8_t>(x) || p[1] != static_cast<std::uint8_t>(y) ||
                     p[2] != static_cast<std::uint8_t>(x + y) || p[3] != 255;
        }
    return wrong;
}

// An Xvfb of one size showing the pattern, a connection to it and its only
// monitor.
struct PatternedScreen {
    PatternedScreen(std::uint32_t w, std::uint32_t h) : server(w, h), width(w), height(h) {}
    void open() {
        ASSERT_TRUE(server.running()) << server.error();
        draw_pattern(server.display(), width, height);
        auto s = X11Screen::open(server.display());
        ASSERT_TRUE(s) << s.error().full();
        screen = *s;
        auto m = selected_capture_monitor(*screen);
        ASSERT_TRUE(m) << m.error().full();
        monitor = *m;
    }
    corvane::testing::Xvfb server;
    std::uint32_t width, height;
    std::shared_ptr<X11Screen> screen;
    std::optional<Monitor> monitor;
};

TEST(X11ScreenCapture, CapturesThePatternAsRgba) {
    PatternedScreen patterned(320, 200);
    ASSERT_NO_FATAL_FAILURE(patterned.open());
    auto& screen = *patterned.screen;
    const Monitor& monitor = *patterned.monitor;
    EXPECT_TRUE(screen.uses_shared_memory());
    EXPECT_EQ(std::make_pair(monitor.width, monitor.height), std::make_pair(320u, 200u));
    auto image = screen.capture(monitor);
    ASSERT_TRUE(image) << image.error().full();
    ASSERT_EQ(image->pixels.size(), 320u * 200 * 4);
    EXPECT_EQ(pattern_mismatches(*image), 0);
    // The one-shot path: the same screen at "fastest" is not resized.
    auto frame = capture_and_encode(screen, VideoQuality::Fastest);
    ASSERT_TRUE(frame) << frame.error().full();
    EXPECT_EQ(std::make_pair(frame->width, frame->height), std::make_pair(320u, 200u));
    // A display beyond the screen is refused, not read out of bounds.
    Monitor beyond{9, 300, 0, 100, 100, false, "beyond"};
    EXPECT_FALSE(screen.capture(beyond));
}

TEST(X11ScreenCapture, LentSharedImageEncodesLikeTheCopiedOne) {
    // Taller than one shared-memory band and wider than "fastest".
    PatternedScreen patterned(1280, 600);
    ASSERT_NO_FATAL_FAILURE(patterned.open());
    auto& screen = *patterned.screen;
    auto copied = screen.capture(*patterned.monitor);
    ASSERT_TRUE(copied) << copied.error().full();
    EXPECT_EQ(pattern_mismatches(*copied), 0);
    struct Case {
        VideoQuality q;
        std::uint32_t w, h;
    };
    const Case cases[] = {
        {.q = VideoQuality::Fastest, .w = 1120, .h = 525},  // scaled
        {.q = VideoQuality::Sharp, .w = 1280, .h = 600},    // as it is
    };
    for (const auto& c : cases) {
        auto frame = capture_and_encode(screen, c.q);
        ASSERT_TRUE(frame) << frame.error().full();
        EXPECT_EQ(std::make_pair(frame->width, frame->height), std::make_pair(c.w, c.h));
        auto expected = encode_image(*copied, c.q);
        ASSERT_TRUE(expected);
        EXPECT_EQ(frame->jpeg, expected->jpeg) << "quality " << static_cast<int>(c.q);
    }
}

// A source whose recorder plays a script.
class ScriptedSource : public ScreenSource {
public:
    struct Script {
        std::chrono::milliseconds start_delay{0};
        int frames = 0;  // then the recorder ends
        bool fail_recorder = false;
        std::atomic<int> delivered{0};
        std::atomic<bool> stopped{false};
    };
    explicit ScriptedSource(std::shared_ptr<Script> s) : script_(std::move(s)) {}
    Result<std::vector<Monitor>> monitors() override { return std::vector<Monitor>{{7, 0, 0, 4, 2, true, "m"}}; }
    std::optional<ScreenPoint> pointer() override { return std::nullopt; }
    Result<image::RgbaImage> capture(const Monitor&) override { return fail("unused"); }
    Result<std::unique_ptr<Recorder>> recorder(const Monitor&) override {
        if (script_->fail_recorder) return fail("no recorder here");
        struct Rec : Recorder {
            std::shared_ptr<Script> s;
            Status start() override {
                std::this_thread::sleep_for(s->start_delay);
                return {};
            }
            Result<std::optional<image::RgbaImage>> next(std::chrono::milliseconds) override {
                if (s->delivered >= s->frames) return fail("recorder closed");
                std::this_thread::sleep_for(2ms);
                const int n = ++s->delivered;
                return std::optional<image::RgbaImage>(image::RgbaImage{4, 2, Bytes(32, static_cast<std::uint8_t>(n))});
            }
            void stop() override { s->stopped = true; }
        };
        auto r = std::make_unique<Rec>();
        r->s = script_;
        return std::unique_ptr<Recorder>(std::move(r));
    }

private:
    std::shared_ptr<Script> script_;
};

template <typename T>
T run_task(Task<T> task) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return f.get();
}

TEST(CaptureFeedTest, DeliversFramesThenEnds) {
    auto script = std::make_shared<ScriptedSource::Script>();
    script->frames = 3;
    auto feed = CaptureFeed::start(std::make_shared<ScriptedSource>(script));
    ASSERT_TRUE(feed) << feed.error().full();
    EXPECT_EQ(feed->display(), 7u);
    std::vector<std::uint8_t> seen;
    for (;;) {
        auto frame = run_task(feed->next_frame());
        if (!frame) {
            EXPECT_EQ(frame.error().message(), "real-time capture ended");
            break;
        }
        ASSERT_EQ(frame->rgba.size(), 32u);
        EXPECT_EQ(std::make_pair(frame->width, frame->height), std::make_pair(4u, 2u));
        seen.push_back(frame->rgba[0]);
    }
    // The slot keeps only the newest frame: some may be skipped, never reordered.
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_LE(seen.back(), 3);
    EXPECT_TRUE(script->stopped);
}

TEST(CaptureFeedTest, StartFailures) {
    auto slow = std::make_shared<ScriptedSource::Script>();
    slow->start_delay = 300ms;
    auto late = CaptureFeed::start(std::make_shared<ScriptedSource>(slow), 30ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "real-time capture startup timed out");
    auto none = std::make_shared<ScriptedSource::Script>();
    none->fail_recorder = true;
    auto unavailable = CaptureFeed::start(std::make_shared<ScriptedSource>(none));
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().full(), "real-time capture is unavailable: no recorder here");
    // The late thread notices the cleared flag and stops its recorder.
    for (int i = 0; i < 200 && !slow->stopped; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(slow->stopped) << "the late capture thread did not stop within 1 s";
}

}  // namespace
}  // namespace corvane::video
