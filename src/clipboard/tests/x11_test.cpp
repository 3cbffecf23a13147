// The X11 clipboard against a real Xvfb, with xclip as the independent
// client on the other side: every kind of content both ways, byte for byte
// (pixel for pixel for the image), a PNG large enough for INCR, reading back
// what this computer itself just wrote, an owner that never answers, and the
// owner-change count.

#include "clipboard/tests/xvfb.hpp"
#include "clipboard/x11_pasteboard.hpp"
#include "image/jpeg.hpp"
#include "image/png.hpp"
#include "image/tests/crafted_png.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

namespace corvane::clipboard {
namespace {

using corvane::testing::run_tool;
using corvane::testing::Xvfb;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Noise does not compress: well above 4 MB of PNG, so INCR both ways.
image::RgbaImage noisy_image() {
    std::mt19937 rng(42);
    image::RgbaImage img{1100, 1000, {}};
    img.pixels.resize(img.byte_count());
    for (auto& p : img.pixels) p = static_cast<std::uint8_t>(rng());
    return img;
}

class X11Clipboard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new Xvfb(640, 480);
        png = new Bytes(image::encode_png(noisy_image()).value());
    }
    static void TearDownTestSuite() {
        delete server;
        delete png;
    }
    void SetUp() override {
        ASSERT_TRUE(server->running()) << server->error();
        auto opened = X11Selection::open(server->display());
        ASSERT_TRUE(opened) << opened.error().full();
        selection = std::shared_ptr<X11Selection>(std::move(*opened));
        board = std::make_unique<X11Pasteboard>(selection);
    }

    // xclip puts `data` on the clipboard as `target` and stays its owner.
    // Returns once xclip owns the clipboard with `target`.
    void xclip_copy(const std::string& target, const Bytes& data) {
        auto r = run_tool({"xclip", "-selection", "clipboard", "-t", target, "-i"}, server->display(), data,
                          std::chrono::seconds(20), false);
        ASSERT_EQ(r.exit_code, 0) << "xclip -i did not finish";
        // xclip's parent may exit before its child has taken the clipboard.
        auto offered = [&] {
            auto t = selection->targets();
            return t && std::find(t->begin(), t->end(), target) != t->end() && t->size() <= 3;
        };
        for (int i = 0; i < 500 && !offered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(offered()) << "xclip did not take the clipboard with " << target << " within 5 s";
    }
    std::optional<Bytes> xclip_paste(const std::string& target) {
        auto r = run_tool({"xclip", "-selection", "clipboard", "-t", target, "-o"}, server->display(), {},
                          std::chrono::seconds(20));
        if (r.exit_code != 0) return std::nullopt;
        return r.out;
    }

    static inline Xvfb* server = nullptr;
    static inline Bytes* png = nullptr;
    std::shared_ptr<X11Selection> selection;
    std::unique_ptr<X11Pasteboard> board;
};

TEST_F(X11Clipboard, ReadsWhatAnotherClientCopied) {
    ASSERT_GT(png->size(), 4u * 1024 * 1024);
    const std::string text = "plain text, accents é and a check ✓\nsecond line";
    const std::string html = "<meta charset=\"utf-8\"><b>bold</b> &amp; <i>ünïcode</i>";
    const std::string rtf = "{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}\\f0\\pard Hello {\\b bold}\\par}";
    struct Case {
        const char* target;
        Bytes data;
        PasteboardFormats formats;
        std::optional<TextKind> kind;  // none: the image
        std::string expected;
    };
    // A JPEG comes back as a PNG of its pixels.
    const image::RgbaImage small{40, 30, Bytes(40 * 30 * 4, 0x80)};
    const Bytes jpeg = image::encode_jpeg(small, 90).value();
    const Case cases[] = {
        {.target = "UTF8_STRING",
         .data = bytes(text),
         .formats = {.text = true},
         .kind = TextKind::Plain,
         .expected = text},
        // Latin-1 only: read as UTF-8.
        {.target = "STRING",
         .data = Bytes{'c', 'a', 'f', 0xE9},
         .formats = {.text = true},
         .kind = TextKind::Plain,
         .expected = "café"},
        {.target = "text/html",
         .data = bytes(html),
         .formats = {.html = true},
         .kind = TextKind::Html,
         .expected = html},
        {.target = "text/rtf", .data = bytes(rtf), .formats = {.rtf = true}, .kind = TextKind::Rtf, .expected = rtf},
        {.target = "application/rtf",
         .data = bytes(rtf),
         .formats = {.rtf = true},
         .kind = TextKind::Rtf,
         .expected = rtf},
        {.target = "image/png", .data = *png, .formats = {.image = true}, .kind = std::nullopt, .expected = {}},
        {.target = "image/jpeg", .data = jpeg, .formats = {.image = true}, .kind = std::nullopt, .expected = {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto before = selection->changes().value();
        xclip_copy(c.target, c.data);
        auto formats = board->formats();
        ASSERT_TRUE(formats) << formats.error().full();
        EXPECT_EQ(*formats, c.formats);
        if (c.kind) {
            auto got = board->read_text(*c.kind);
            ASSERT_TRUE(got) << got.error().full();
            EXPECT_EQ(*got, c.expected);
        } else {
            auto got = board->read_png();
            ASSERT_TRUE(got) << got.error().full();
            if (c.data == *png) {
                EXPECT_TRUE(*got == c.data) << "a PNG that decodes goes on as it is";
            } else {
                auto pixels = image::decode_png(*got);
                ASSERT_TRUE(pixels) << pixels.error().full();
                EXPECT_EQ(*pixels, image::decode_jpeg(jpeg, 1u << 20).value());
            }
        }
        // The owner change was seen (the watcher polls this).
        EXPECT_GT(selection->changes().value(), before);
    }
}

TEST_F(X11Clipboard, ServesEveryFormatToAnotherClient) {
    const std::string text = "from Corvane: naïve ✓";
    PasteboardContent content;
    content.text = text;
    content.rtf = "{\\rtf1 r}";
    content.html = "<p>h</p>";
    content.png = *png;
    ASSERT_TRUE(board->replace(content));
    struct Case {
        const char* target;
        Bytes expected;
    };
    const Case cases[] = {
        {.target = "UTF8_STRING", .expected = bytes(text)},
        {.target = "text/plain;charset=utf-8", .expected = bytes(text)},
        {.target = "STRING", .expected = bytes("from Corvane: na\xEFve ?")},
        {.target = "text/html", .expected = bytes("<p>h</p>")},
        {.target = "text/rtf", .expected = bytes("{\\rtf1 r}")},
        {.target = "application/rtf", .expected = bytes("{\\rtf1 r}")},
        {.target = "image/png", .expected = *png},  // over INCR
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto got = xclip_paste(c.target);
        ASSERT_TRUE(got) << "xclip -o failed";
        EXPECT_TRUE(*got == c.expected) << got->size() << " bytes instead of " << c.expected.size();
    }
    auto targets = xclip_paste("TARGETS");
    ASSERT_TRUE(targets);
    const std::string listed(targets->begin(), targets->end());
    for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "text/html", "text/rtf", "image/png"})
        EXPECT_NE(listed.find(t), std::string::npos) << t;
    // ASCII is its own Latin-1: one buffer serves all three text targets.
    ASSERT_TRUE(board->replace({.text = "plain ascii", .rtf = std::nullopt, .html = std::nullopt, .png = std::nullopt}));
    for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"})
        EXPECT_EQ(xclip_paste(t), bytes("plain ascii")) << t;
    // Another client that refuses nothing takes over: we stop serving.
    xclip_copy("text/html", bytes("<i>theirs</i>"));
    EXPECT_EQ(board->formats().value(), PasteboardFormats{.html = true});
}

TEST_F(X11Clipboard, ReadsBackItsOwnContentAtOnce) {
    const auto before = selection->changes().value();
    PasteboardContent content;
    // A text of some pages: a read that let go of what it serves would clear them.
    std::string mine;
    for (int i = 0; i < 5'000; ++i) mine += "mine";
    content.text = mine;
    content.png = *png;
    ASSERT_TRUE(board->replace(content));
    // The owner is this very connection: it answers from what it serves, the very bytes.
    EXPECT_EQ(board->formats().value(), (PasteboardFormats{.text = true, .image = true}));
    auto image = board->read_png();
    ASSERT_TRUE(image) << image.error().full();
    EXPECT_TRUE(*image == *png);
    // Read without a copy, what it serves stays whole for the next read.
    for (int read = 0; read < 2; ++read) {
        EXPECT_TRUE(board->read_text(TextKind::Plain).value() == mine) << "what it serves was taken by a read";
        EXPECT_TRUE(board->read_png().value() == *png) << "what it serves was taken by a read";
    }
    EXPECT_GT(selection->changes().value(), before);
    // A second context on the same connection sees the same content.
    X11Pasteboard other(selection);
    EXPECT_TRUE(other.read_text(TextKind::Plain).value() == mine);
}

// An 8 KB PNG of 8192x8192 1-bit pixels decodes to 256 MiB. Reading it
// from the clipboard holds none of that: what this computer serves was
// checked before it was written and comes back as it is (the read-back after
// a write, and the watcher's look); another owner's is checked a row at a time.
TEST_F(X11Clipboard, ASmallImageClaimingAHugePictureIsReadWithoutItsPixels) {
    const Bytes bomb =
        image::testing::flat_png({.width = 8192, .height = 8192, .bit_depth = 1, .colour_type = 0});
    struct Case {
        const char* owner;
        std::function<void()> copy;
    };
    const Case cases[] = {
        {"this computer",
         [&] {
             PasteboardContent content;
             content.png = bomb;
             ASSERT_TRUE(board->replace(std::move(content)));
         }},
        {"another client", [&] { xclip_copy("image/png", bomb); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        c.copy();
        std::vector<Result<Bytes>> reads;
        const double growth = image::testing::peak_growth_mb([&] {
            for (int look = 0; look < 2; ++look) reads.push_back(board->read_png());
        });
        for (const auto& read : reads) {
            ASSERT_TRUE(read) << read.error().full();
            EXPECT_TRUE(*read == bomb);
        }
        EXPECT_LT(growth, 16) << "MB held while reading the image twice";
    }
}

// Another client's copy is told at once (the watcher waits for this call).
TEST_F(X11Clipboard, TellsOfANewOwnerAsItComes) {
    std::mutex mutex;
    std::condition_variable told;
    int calls = 0;
    selection->on_change([&] {
        std::lock_guard lock(mutex);
        ++calls;
        told.notify_all();
    });
    xclip_copy("UTF8_STRING", bytes("told"));
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(told.wait_for(lock, std::chrono::seconds(10), [&] { return calls > 0; }))
            << "another client took the clipboard and nothing was told";
    }
    selection->on_change(nullptr);
}

TEST_F(X11Clipboard, MissingContentIsAnErrorNotAHang) {
    xclip_copy("text/html", bytes("<b>only html</b>"));
    EXPECT_FALSE(board->read_text(TextKind::Plain));
    EXPECT_FALSE(board->read_png());
    // An image target holding something that is not an image.
    xclip_copy("image/png", bytes("not a png at all"));
    auto image = board->read_png();
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), "image is not a readable PNG");
}

// An owner that takes the clipboard and then never answers a request: the
// read gives up with an error, and the clipboard is read again once a
// program that answers owns it.
TEST_F(X11Clipboard, AnOwnerThatNeverAnswersIsGivenUp) {
    xcb_connection_t* silent = xcb_connect(server->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(silent));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(silent)).data;
    const xcb_window_t window = xcb_generate_id(silent);
    xcb_create_window(silent, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, 0, nullptr);
    xcb_intern_atom_reply_t* clipboard =
        xcb_intern_atom_reply(silent, xcb_intern_atom(silent, 0, 9, "CLIPBOARD"), nullptr);
    ASSERT_NE(clipboard, nullptr);
    xcb_set_selection_owner(silent, window, clipboard->atom, XCB_CURRENT_TIME);
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(silent, xcb_get_selection_owner(silent, clipboard->atom), nullptr);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->owner, window);
    std::free(owner);
    std::free(clipboard);

    auto formats = board->formats();
    ASSERT_FALSE(formats);
    EXPECT_EQ(formats.error().message(), "the clipboard owner did not answer");

    xcb_disconnect(silent);
    xclip_copy("UTF8_STRING", bytes("answered"));
    auto text = board->read_text(TextKind::Plain);
    ASSERT_TRUE(text) << text.error().full();
    EXPECT_EQ(*text, "answered");
}

TEST(X11ClipboardText, Conversions) {
    EXPECT_EQ(latin1_to_utf8(Bytes{'a', 0xE9, 0xFF}), "a\xC3\xA9\xC3\xBF");
    EXPECT_EQ(utf8_to_latin1("a\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"), (Bytes{'a', 0xE9, ' ', '?', ' ', '?'}));
    // UTF-16 little endian with its mark, a surrogate pair included.
    EXPECT_EQ(html_text(Bytes{0xFF, 0xFE, '<', 0, 'b', 0, 0x3D, 0xD8, 0x00, 0xDE}), "<b\xF0\x9F\x98\x80");
    EXPECT_EQ(html_text(Bytes{0xFE, 0xFF, 0, 'x'}), "x");
    EXPECT_FALSE(html_text(Bytes{0xFF, 0xFE, 0x00, 0xDC}));  // a lone low surrogate
    EXPECT_FALSE(html_text(Bytes{'a', 0xC3}));               // broken UTF-8
}

}  // namespace
}  // namespace corvane::clipboard
