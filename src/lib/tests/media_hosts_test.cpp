// Two simulated computers, each with its own X server, running the
// program's wiring (test_node --x11): what is copied on one with an
// ordinary X client is pasted on the other, and one watches the other's
// screen. Slow: real processes, real time, every wait bounded.

#include "image/jpeg.hpp"
#include "image/png.hpp"
#include "lib/tests/media_computers.hpp"
#include "lib/tests/media_pattern.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

namespace corvane::network::testing {
namespace {

using namespace std::chrono_literals;

// Polls `done` every 200 ms for at most `limit`.
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(200ms);
    }
}

image::RgbaImage pattern(std::uint32_t width, std::uint32_t height) {
    image::RgbaImage img{width, height, {}};
    img.pixels.reserve(img.byte_count());
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            img.pixels.insert(img.pixels.end(), {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 3),
                                                 static_cast<std::uint8_t>((x ^ y) & 0xff), 0xff});
    return img;
}

// Pixels that hardly compress: a PNG of them is about as big as they are.
image::RgbaImage noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    image::RgbaImage img{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        img.pixels[i] = (i % 4 == 3) ? 0xff : static_cast<std::uint8_t>(state >> 24);
    }
    return img;
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Peak signal-to-noise ratio in dB of a decoded frame's red, green and blue
// against the test picture at the frame's size.
double psnr_against_pattern(const image::RgbaImage& frame) {
    double squared = 0;
    for (std::uint32_t y = 0; y < frame.height; ++y)
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            const auto want = lib::testing::pattern_pixel(x, y, frame.width, frame.height);
            const std::uint8_t* got = &frame.pixels[(std::size_t{y} * frame.width + x) * 4];
            for (int c = 0; c < 3; ++c) {
                const double d = double(got[c]) - double(want[c]);
                squared += d * d;
            }
        }
    const double mse = squared / (double(frame.width) * frame.height * 3);
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

class MediaHostsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testhost::unavailable()) GTEST_SKIP() << *why;
        std::signal(SIGPIPE, SIG_IGN);
        auto started = computers_.start();
        ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    }

    // A shell command inside a host, with its X server.
    testhost::Output shell(const std::string& host, const std::string& command) {
        auto out = hosts_->run(host, {"sh", "-c", command}, testhost::Seconds(10));
        EXPECT_TRUE(out) << command << ": " << fmt::format("{:#}", out.error());
        return out ? *out : testhost::Output{};
    }

    // How many bundles the peer connections handed the computer's clipboard
    // sharing, echoes included.
    std::size_t received(std::size_t node) { return nodes_[node]->calls("clipboard::apply_remote", 0).size(); }

    // Copies `file` on `from` as `target` with an ordinary X client and
    // waits until `to` pastes the same bytes (into `pasted`).
    bool crosses(const std::string& from, const std::string& to, const std::filesystem::path& file,
                 const std::string& target, const std::filesystem::path& pasted) {
        const Bytes want = read_file(file);
        shell(from, "xclip -selection clipboard -t " + target + " -i " + file.string() + " >/dev/null 2>&1");
        return within(20s, [&] {
            shell(to,
                  "timeout 8 xclip -selection clipboard -o -t " + target + " > " + pasted.string() + " 2>/dev/null");
            return read_file(pasted) == want;
        });
    }

    std::uint64_t count_of(const JsonValue& answer, const char* key) {
        const JsonValue* v = answer.get(key);
        return v && v->as_number() ? v->as_number()->u : 0;
    }
    // The runtime part of the computer's view state.
    JsonValue runtime_of(std::size_t node) {
        const JsonValue snapshot = nodes_[node]->snapshot();
        const JsonValue* runtime = snapshot.get("runtime");
        EXPECT_TRUE(runtime && runtime->as_object()) << write_json(snapshot);
        return runtime ? *runtime : JsonValue();
    }

    // The node's resident memory in MB, as it reads it itself.
    double resident_mb(std::size_t node) {
        const JsonValue answer = nodes_[node]->call({{"cmd", "resources"}});
        return static_cast<double>(count_of(answer, "rssKb")) / 1024;
    }

    lib::testing::MediaComputers computers_;
    std::unique_ptr<testhost::Hosts>& hosts_ = computers_.hosts;
    std::vector<std::filesystem::path>& dirs_ = computers_.dirs;
    std::vector<std::unique_ptr<NodeProcess>>& nodes_ = computers_.nodes;
};

TEST_F(MediaHostsTest, ACopyOnOneComputerIsPastedOnTheOther) {
    const auto file = dirs_[0] / "copied";
    auto paste = [&](const std::string& target) {
        return shell("b", "timeout 5 xclip -selection clipboard -o -t " + target + " 2>/dev/null");
    };

    { std::ofstream(file, std::ios::binary) << "hello from A \xc3\xa9\n"; }
    shell("a", "xclip -selection clipboard -i " + file.string() + " >/dev/null 2>&1");
    std::string pasted;
    EXPECT_TRUE(within(15s, [&] { return (pasted = paste("UTF8_STRING").text) == "hello from A \xc3\xa9\n"; }))
        << "B pastes \"" << pasted << "\"";

    const auto picture = pattern(300, 200);
    const Bytes png = image::encode_png(picture).value();
    {
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    shell("a", "xclip -selection clipboard -t image/png -i " + file.string() + " >/dev/null 2>&1");
    const auto out = dirs_[1] / "pasted.png";
    std::optional<image::RgbaImage> image;
    EXPECT_TRUE(within(15s, [&] {
        shell("b", "timeout 5 xclip -selection clipboard -o -t image/png > " + out.string() + " 2>/dev/null");
        std::ifstream in(out, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto decoded = image::decode_png(bytes);
        if (decoded) image = std::move(*decoded);
        return decoded.has_value();
    })) << "B holds no image";
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, picture.width);
    EXPECT_EQ(image->height, picture.height);
    EXPECT_TRUE(image->pixels == picture.pixels) << "the image came through changed";
}

TEST_F(MediaHostsTest, RichFormatsAndALargeImageCrossBothWaysAndNothingEchoes) {
    const auto file = dirs_[0] / "copied";
    const auto pasted = dirs_[0] / "pasted";
    struct Case {
        const char* target;
        std::string content;
    };
    for (const Case& c :
         {Case{.target = "text/html", .content = "<meta charset=\"utf-8\"><p>caf\xc3\xa9 <b>bold</b>\r\n\tend</p>"},
          Case{.target = "text/rtf",
          .content = "{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}\\f0\\pard caf\\'e9 "
                     "{\\b bold}\\par\n}"}}) {
        write_file(file, bytes_of(c.content));
        EXPECT_TRUE(crosses("a", "b", file, c.target, pasted))
            << c.target << ": B pastes \"" << std::string(read_file(pasted).begin(), read_file(pasted).end()) << "\"";
    }

    // Far above one X request, so both selections hand it over in pieces.
    const Bytes big = image::encode_png(noise(1400, 1100, 7)).value();
    ASSERT_GE(big.size(), 4u << 20);
    write_file(file, big);
    EXPECT_TRUE(crosses("a", "b", file, "image/png", pasted)) << "B does not paste A's large image";
    // What B pastes is B's own PNG of the picture: compare pixels.
    auto on_b = image::decode_png(read_file(pasted));
    ASSERT_TRUE(on_b) << fmt::format("{:#}", on_b.error());
    EXPECT_TRUE(*on_b == noise(1400, 1100, 7)) << "the large image came through changed";
    EXPECT_EQ(received(0), 0u) << "A's own copies came back to A";

    const Bytes back = image::encode_png(noise(1100, 1400, 8)).value();
    write_file(dirs_[1] / "copied", back);
    shell("b", "xclip -selection clipboard -t image/png -i " + (dirs_[1] / "copied").string() + " >/dev/null 2>&1");
    EXPECT_TRUE(within(20s, [&] {
        shell("a", "timeout 8 xclip -selection clipboard -o -t image/png > " + pasted.string() + " 2>/dev/null");
        auto decoded = image::decode_png(read_file(pasted));
        return decoded && *decoded == noise(1100, 1400, 8);
    })) << "A does not paste B's large image";

    // Each side's watcher takes its own write for an echo: after a few of
    // its polls B has received A's three copies and A the one of B, once
    // each, and nothing went back.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(received(0), 1u) << "deliveries to A";
    EXPECT_EQ(received(1), 3u) << "deliveries to B";
}

// A large copy's buffers go back once it is done, on the computer that sent
// it and the one that received it: each returns to where it rested, but for
// the one copy the receiver serves as the clipboard's owner while it is.
TEST_F(MediaHostsTest, ALargeCopysMemoryGoesBackOnceItIsDone) {
    const auto file = dirs_[0] / "copied";
    const auto pasted = dirs_[1] / "pasted";
    constexpr double kFew = 8;  // MB
    std::string text(20'000'000, 'x');
    for (std::size_t i = 0; i < text.size(); i += 61) text[i] = '\n';
    auto copy = [&](const std::string& content) {
        write_file(file, bytes_of(content));
        return crosses("a", "b", file, "UTF8_STRING", pasted);
    };
    // Both have read, written and served a copy once: what that first use
    // brings in stays, as in any program.
    ASSERT_TRUE(copy("a first copy"));
    std::this_thread::sleep_for(1s);
    const double rest[] = {resident_mb(0), resident_mb(1)};
    auto settles_to = [&](std::size_t node, double mb) {
        double now = 0;
        const bool settled = within(10s, [&] { return (now = resident_mb(node)) <= mb; });
        EXPECT_TRUE(settled) << (node == 0 ? "A" : "B") << " holds " << now << " MB, more than " << mb
                             << " MB, 10 s after the copy (" << rest[node] << " MB at rest)";
    };
    ASSERT_TRUE(copy(text)) << "B does not paste A's 20 MB copy";
    settles_to(0, rest[0] + kFew);
    settles_to(1, rest[1] + 20 + kFew);
    // Once B serves a small copy instead, nothing of the large one is left.
    ASSERT_TRUE(copy("a small copy afterwards"));
    settles_to(0, rest[0] + kFew);
    settles_to(1, rest[1] + kFew);
}

// Over a slow link (A sends at 8 Mbit/s) copies follow each other faster
// than one crosses: each newer copy ends the delivery of the one before it
// where it stands, so B is handed the newest alone, and first.
TEST_F(MediaHostsTest, OnASlowLinkANewerCopyEndsTheOlderDeliveryAndArrivesAlone) {
    ASSERT_EQ(shell("a", "tc qdisc add dev eth0 root tbf rate 8mbit burst 32kbit latency 400ms").status, 0);
    const auto pasted = dirs_[1] / "pasted";
    // About 4 s each on the link, copied 1 s apart.
    constexpr std::size_t kCopyBytes = 4'000'000;
    constexpr int kCopies = 3;
    std::string text;
    for (int n = 1; n <= kCopies; ++n) {
        text = std::string(kCopyBytes, static_cast<char>('a' + n));
        const auto file = dirs_[0] / fmt::format("copy{}", n);
        write_file(file, bytes_of(text));
        shell("a", "xclip -selection clipboard -i " + file.string() + " >/dev/null 2>&1");
        if (n < kCopies) std::this_thread::sleep_for(1s);
    }
    const Bytes newest(text.begin(), text.end());
    EXPECT_TRUE(within(30s, [&] {
        shell("b", "timeout 8 xclip -selection clipboard -o -t UTF8_STRING > " + pasted.string() + " 2>/dev/null");
        return read_file(pasted) == newest;
    })) << "B does not paste the newest copy";
    // An older delivery still under way would land about when the newest did.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(received(1), 1u) << "copies handed to B's clipboard";
}

// A copy made on the other computer is newer still: once A has written B's
// copy, the delivery of A's own copy still crossing the slow link ends, and
// both keep B's (else A's older copy would land on B last).
TEST_F(MediaHostsTest, OnASlowLinkACopyFromTheOtherEndsTheDeliveryUnderWay) {
    ASSERT_EQ(shell("a", "tc qdisc add dev eth0 root tbf rate 8mbit burst 32kbit latency 400ms").status, 0);
    const std::string on_a(4'000'000, 'a');  // about 4 s on the link
    write_file(dirs_[0] / "copied", bytes_of(on_a));
    shell("a", "xclip -selection clipboard -i " + (dirs_[0] / "copied").string() + " >/dev/null 2>&1");
    std::this_thread::sleep_for(1s);
    const auto from_b = dirs_[1] / "copied";
    const auto pasted = dirs_[0] / "pasted";
    write_file(from_b, bytes_of("copied on B"));
    EXPECT_TRUE(crosses("b", "a", from_b, "UTF8_STRING", pasted)) << "A does not paste B's copy";
    // A's copy would have crossed by now.
    std::this_thread::sleep_for(5s);
    const std::string on_b = shell("b", "timeout 8 xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null").text;
    EXPECT_TRUE(on_b == "copied on B") << "B pastes " << on_b.size() << " bytes: \"" << on_b.substr(0, 20) << "\"...";
    EXPECT_EQ(received(1), 0u) << "copies handed to B's clipboard";
}

TEST_F(MediaHostsTest, ASharpViewShowsTheWatchedPictureAndEitherSideEndsItCleanly) {
    NodeProcess& a = *nodes_[0];
    NodeProcess& b = *nodes_[1];
    auto picture = hosts_->spawn("b", {CORVANE_PATTERN_WINDOW});
    ASSERT_TRUE(picture) << fmt::format("{:#}", picture.error());
    auto shown = (*picture)->wait_for_line([](const std::string& l) { return l == "shown"; }, testhost::Seconds(10),
                                           "the test picture on B");
    ASSERT_TRUE(shown) << fmt::format("{:#}", shown.error());
    for (NodeProcess* n : {&a, &b})
        n->call({{"cmd", "settings"},
                 {"patch", JsonValue(JsonValue::Object{{"remoteViewEnabled", true}, {"videoQuality", "sharp"}})}});

    auto has = [](const JsonValue& snapshot, const char* key) {
        const JsonValue* v = snapshot.get(key);
        return v && !v->is_null();
    };
    auto shown_frames = [&] { return count_of(a.call({{"cmd", "frames"}}), "count"); };
    auto view = [&] {
        const std::uint64_t before = shown_frames();
        a.call({{"cmd", "propose_video"}, {"target", b.id()}});
        EXPECT_TRUE(within(20s, [&] { return shown_frames() > before; })) << "no frame of B reached A";
        for (std::size_t n : {0u, 1u}) EXPECT_TRUE(has(runtime_of(n), "videoLease")) << "computer " << n;
    };
    const auto saved = dirs_[0] / "frame.jpg";
    view();
    const JsonValue last = a.call({{"cmd", "frames"}, {"save", saved.string()}});
    // B's 1920x1080 screen at "sharp" is sent whole.
    EXPECT_EQ(count_of(last, "width"), 1920u);
    EXPECT_EQ(count_of(last, "height"), 1080u);
    auto frame = image::decode_jpeg(read_file(saved), std::uint64_t{1} << 24);
    ASSERT_TRUE(frame) << fmt::format("{:#}", frame.error());
    const double psnr = psnr_against_pattern(*frame);
    EXPECT_GT(psnr, 35.0) << "the frame A shows is not B's picture";
    std::printf("PSNR of a sharp frame: %.1f dB\n", psnr);
    (*picture)->terminate();

    // The viewer closes, then the watched computer: each time both sides
    // drop the lease without an error, and B's changes send no more frames.
    for (std::size_t closer : {0u, 1u}) {
        SCOPED_TRACE(closer == 0 ? "closed by the viewer" : "closed by the watched computer");
        if (closer == 1) view();
        nodes_[closer]->call("stop_video");
        for (std::size_t n : {0u, 1u})
            EXPECT_TRUE(within(10s, [&] { return !has(runtime_of(n), "videoLease"); }))
                << "computer " << n << " keeps the lease";
        std::this_thread::sleep_for(1s);
        const std::uint64_t sent = count_of(runtime_of(1), "videoFramesSent");
        const std::uint64_t seen = shown_frames();
        shell("b", closer == 0 ? "xsetroot -solid '#c03070'" : "xsetroot -solid '#30c070'");
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(count_of(runtime_of(1), "videoFramesSent"), sent) << "B still sends";
        EXPECT_EQ(shown_frames(), seen) << "A still shows frames";
        for (std::size_t n : {0u, 1u})
            EXPECT_FALSE(has(runtime_of(n), "lastError")) << "computer " << n << ": " << write_json(runtime_of(n));
    }
}

TEST_F(MediaHostsTest, AScreenViewShowsTheOthersFrames) {
    NodeProcess& a = *nodes_[0];
    NodeProcess& b = *nodes_[1];
    a.call({{"cmd", "settings"}, {"patch", JsonValue(JsonValue::Object{{"remoteViewEnabled", true}})}});
    a.call({{"cmd", "propose_video"}, {"target", b.id()}});
    auto frames = [&] { return a.call({{"cmd", "frames"}}); };
    JsonValue shown;
    ASSERT_TRUE(within(20s,
                       [&] {
                           shown = frames();
                           return shown.get("count") && shown.get("count")->as_number()->u >= 1;
                       }))
        << "no frame of B reached A: " << write_json(shown);
    // B's 1920x1080 screen at "balanced", 1440 wide.
    EXPECT_EQ(shown.get("width")->as_number()->u, 1440u);
    EXPECT_EQ(shown.get("height")->as_number()->u, 810u);
    // An unchanged screen sends nothing; a changed one a new frame.
    const std::uint64_t before = shown.get("count")->as_number()->u;
    shell("b", "xsetroot -solid '#3070c0'");
    EXPECT_TRUE(within(10s, [&] {
        shown = frames();
        return shown.get("count")->as_number()->u > before;
    })) << "the changed screen sent no frame";
}

}  // namespace
}  // namespace corvane::network::testing
