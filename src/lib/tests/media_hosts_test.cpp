// Two simulated computers, each with its own X server, running the
// program's wiring (test_node --x11): what is copied on one with an
// ordinary X client is pasted on the other, and one watches the other's
// screen. Slow: real processes, real time, every wait bounded.

#include "clipboard/png.hpp"
#include "network/tests/computers.hpp"
#include "network/tests/node_process.hpp"
#include "testhost.hpp"

#include <gtest/gtest.h>

#include <chrono>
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

video::RgbaImage pattern(std::uint32_t width, std::uint32_t height) {
    video::RgbaImage img{width, height, {}};
    img.pixels.reserve(img.byte_count());
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            img.pixels.insert(img.pixels.end(), {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 3),
                                                 static_cast<std::uint8_t>((x ^ y) & 0xff), 0xff});
    return img;
}

class MediaHostsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testhost::unavailable()) GTEST_SKIP() << *why;
        std::signal(SIGPIPE, SIG_IGN);
        auto hosts = testhost::Hosts::start({.hosts = {"a", "b"}, .without_avahi = {"a", "b"}, .xvfb = "1920x1080"});
        ASSERT_TRUE(hosts) << fmt::format("{:#}", hosts.error());
        hosts_ = std::move(*hosts);
        const GroupState two = test_group({computer(1).identity, computer(2).identity});
        for (std::uint8_t seed : {1, 2}) {
            const std::string host = seed == 1 ? "a" : "b";
            auto dir = std::filesystem::temp_directory_path() / fmt::format("corvane-media-{}-{}", host, ::getpid());
            std::filesystem::remove_all(dir);
            dirs_.push_back(dir);
            ASSERT_TRUE(storage::StateStore::in_directory(dir).value().save(member_state(computer(seed), two)));
            nodes_.push_back(std::make_unique<NodeProcess>(
                dir, hosts_->address(host),
                std::vector<std::string>{testhost::tool_path(), "run", hosts_->run_id(), host, "--env", "--"},
                std::vector<std::string>{"--x11", "--system-clock", "--lan"}));
        }
        for (auto [seer, seen] : {std::pair{0, 1}, std::pair{1, 0}}) {
            auto command = nodes_[seen]->contact();
            command.emplace("cmd", "meet");
            nodes_[seer]->call(std::move(command));
        }
    }
    void TearDown() override {
        nodes_.clear();
        hosts_.reset();
        for (const auto& d : dirs_) std::filesystem::remove_all(d);
    }

    // A shell command inside a host, with its X server.
    testhost::Output shell(const std::string& host, const std::string& command) {
        auto out = hosts_->run(host, {"sh", "-c", command}, testhost::Seconds(10));
        EXPECT_TRUE(out) << command << ": " << fmt::format("{:#}", out.error());
        return out ? *out : testhost::Output{};
    }

    std::unique_ptr<testhost::Hosts> hosts_;
    std::vector<std::filesystem::path> dirs_;
    std::vector<std::unique_ptr<NodeProcess>> nodes_;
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
    const Bytes png = clipboard::encode_png(picture).value();
    {
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    shell("a", "xclip -selection clipboard -t image/png -i " + file.string() + " >/dev/null 2>&1");
    const auto out = dirs_[1] / "pasted.png";
    std::optional<video::RgbaImage> image;
    EXPECT_TRUE(within(15s, [&] {
        shell("b", "timeout 5 xclip -selection clipboard -o -t image/png > " + out.string() + " 2>/dev/null");
        std::ifstream in(out, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto decoded = clipboard::decode_png(bytes);
        if (decoded) image = std::move(*decoded);
        return decoded.has_value();
    })) << "B holds no image";
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, picture.width);
    EXPECT_EQ(image->height, picture.height);
    EXPECT_TRUE(image->pixels == picture.pixels) << "the image came through changed";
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
