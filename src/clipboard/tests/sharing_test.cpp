// Clipboard sharing against a fake clipboard and a fake core: the hash, the
// bundle read from the clipboard, when a local change is sent, how a
// received bundle is written (and when it is not), echoes, and the watcher.

#include "clipboard/sharing.hpp"
#include "base/memory.hpp"
#include "image/png.hpp"
#include "image/tests/crafted_png.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <tuple>

namespace corvane::clipboard {
namespace {

image::RgbaImage picture() {
    image::RgbaImage img{3, 2, {}};
    for (std::size_t i = 0; i < img.byte_count(); ++i) img.pixels.push_back(static_cast<std::uint8_t>(i * 11));
    return img;
}

// Holds one content; like a real clipboard it keeps images decoded, so what
// it gives back is encoded anew.
class FakeBoard : public Pasteboard {
public:
    Result<PasteboardFormats> formats() override {
        if (fail_formats) return fail("formats unavailable");
        return PasteboardFormats{.text = content.text.has_value(),
                                 .html = content.html.has_value(),
                                 .rtf = content.rtf.has_value(),
                                 .image = image.has_value()};
    }
    Result<std::string> read_text(TextKind kind) override {
        if (unreadable == kind) return fail("unreadable");
        const auto& part = kind == TextKind::Plain ? content.text : kind == TextKind::Html ? content.html : content.rtf;
        if (!part) return fail("absent");
        return *part;
    }
    Result<Bytes> read_png() override {
        if (!image) return fail("no image");
        return image::encode_png(*image);
    }
    Status replace(PasteboardContent c) override {
        if (fail_writes) return fail("the clipboard refused the content");
        ++writes;
        content = c;
        content.png.reset();
        image.reset();
        if (c.png) image = image::decode_png(*c.png).value();
        changed();
        return {};
    }
    Result<std::uint64_t> change_count() override {
        if (fail_watch) return fail("no change events");
        return changes.load();
    }
    void on_change(std::function<void()> m) override { moved = std::move(m); }
    // Another program copies.
    void copy(PasteboardContent c, std::optional<image::RgbaImage> img = std::nullopt) {
        content = std::move(c);
        image = std::move(img);
        changed();
    }
    void changed() {
        ++changes;
        if (moved) moved();
    }

    PasteboardContent content;
    std::optional<image::RgbaImage> image;
    std::optional<TextKind> unreadable;
    bool fail_formats = false, fail_writes = false, fail_watch = false;
    int writes = 0;
    std::atomic<std::uint64_t> changes{0};
    std::function<void()> moved;
};

class FakeSource : public PasteboardSource {
public:
    Result<std::shared_ptr<Pasteboard>> open() override {
        if (fail_open) return fail("cannot open X display :9");
        return std::shared_ptr<Pasteboard>(board);
    }
    std::shared_ptr<FakeBoard> board = std::make_shared<FakeBoard>();
    bool fail_open = false;
};

class FakeHost : public ClipboardHost {
public:
    AppSettings settings() const override { return settings_; }
    bool in_group() const override { return in_group_; }
    std::string device_id() const override { return "aaaaaaaaaaaaaaaaaaaaaaaa"; }
    std::optional<std::string> member_name(std::string_view id) const override {
        if (id == "bbbbbbbbbbbbbbbbbbbbbbbb") return std::string("Desk B");
        return std::nullopt;
    }
    core::Direction direction_to(std::string_view) const override { return core::Direction::Right; }
    std::mutex& apply_guard() override { return guard; }
    std::optional<std::string> last_hash() const override { return hash; }
    void set_last_hash(std::optional<std::string> h) override { hash = std::move(h); }
    void start_delivery(protocol::ClipboardBundle bundle, std::string h) override {
        EXPECT_EQ(h, hash) << "the delivery's hash is the stored one";
        deliveries.push_back(std::move(bundle));
    }
    void request_edge_pulse(const core::ClipboardPulsePayload& payload, std::string_view event,
                            std::chrono::nanoseconds duration) override {
        EXPECT_EQ(event, "corvane://clipboard-pulse");
        EXPECT_EQ(duration, std::chrono::milliseconds(1200));
        pulses.push_back(payload);
    }
    void set_error(std::string message) override { errors.push_back(std::move(message)); }
    void emit_snapshot() override { ++snapshots; }
    bool quitting() const override { return quitting_; }
    Clock clock() const override { return Clock(time); }

    AppSettings settings_;
    bool in_group_ = true;
    bool quitting_ = false;
    std::mutex guard;
    std::optional<std::string> hash;
    std::vector<protocol::ClipboardBundle> deliveries;
    std::vector<core::ClipboardPulsePayload> pulses;
    std::vector<std::string> errors;
    int snapshots = 0;
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
};

protocol::ClipboardBundle from_b(std::optional<std::string> text, std::optional<std::string> html = std::nullopt) {
    protocol::ClipboardBundle b;
    b.id = "0b7e3c43-9f0e-4a57-8d7a-9f4f1b6c2d10";
    b.origin_device_id = "bbbbbbbbbbbbbbbbbbbbbbbb";
    b.created_at_ms = 5;
    b.text = std::move(text);
    b.html = std::move(html);
    return b;
}

TEST(ClipboardHash, Vectors) {
    protocol::ClipboardBundle abc;
    abc.text = "abc";
    EXPECT_EQ(clipboard_hash(abc), "ce91dc5eec0139adf091900d225971d6ad246a845bad791b5693a9d0d55dd391");
    EXPECT_EQ(clipboard_hash(protocol::ClipboardBundle{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Only the parts count, not which field carries them or the bundle's identity.
    protocol::ClipboardBundle html;
    html.html = "abc";
    html.id = "other";
    html.created_at_ms = 99;
    EXPECT_EQ(clipboard_hash(html), clipboard_hash(abc));
    // Each part's length is hashed: moving bytes between parts changes it.
    protocol::ClipboardBundle split;
    split.text = "ab";
    split.html = "c";
    protocol::ClipboardBundle joined;
    joined.text = "abc";
    joined.html = "";
    EXPECT_NE(clipboard_hash(split), clipboard_hash(joined));
    protocol::ClipboardBundle png;
    png.png = Bytes{'a', 'b', 'c'};
    EXPECT_EQ(clipboard_hash(png), clipboard_hash(abc));
}

TEST(ClipboardRead, PartsThatCanBeRead) {
    FakeBoard board;
    Clock clock(std::make_shared<ManualTime>(WallTime(std::chrono::milliseconds(1234))));
    EXPECT_FALSE(read_clipboard_bundle(board, "me", clock)) << "an empty clipboard gives no bundle";

    board.copy({.text = "t", .rtf = "r", .html = "h", .png = std::nullopt}, picture());
    board.unreadable = TextKind::Html;
    auto b = read_clipboard_bundle(board, "me", clock);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->text, "t");
    EXPECT_FALSE(b->html) << "a part that fails is left out";
    EXPECT_EQ(b->rtf, "r");
    ASSERT_TRUE(b->png);
    EXPECT_EQ(image::decode_png(*b->png).value(), picture());
    EXPECT_EQ(b->origin_device_id, "me");
    EXPECT_EQ(b->created_at_ms, 1234u);
    EXPECT_EQ(b->id.size(), 36u);
    EXPECT_NE(read_clipboard_bundle(board, "me", clock)->id, b->id);

    board.fail_formats = true;
    EXPECT_FALSE(read_clipboard_bundle(board, "me", clock));
}

TEST(ClipboardLocalChange, SentOnlyWhenSharing) {
    struct Case {
        const char* name;
        bool enabled = true, paused = false, in_group = true, guard_held = false, echo = false;
        bool sent;
    };
    const Case cases[] = {
        {.name = "sharing", .sent = true},
        {.name = "clipboard sharing off", .enabled = false, .sent = false},
        {.name = "sharing paused", .paused = true, .sent = false},
        {.name = "in no group", .in_group = false, .sent = false},
        {.name = "a received bundle is being written", .guard_held = true, .sent = false},
        {.name = "echo of the last content", .echo = true, .sent = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_shared<FakeHost>();
        host->settings_.clipboard_enabled = c.enabled;
        host->settings_.sharing_paused = c.paused;
        host->in_group_ = c.in_group;
        FakeSource source;
        source.board->copy({.text = "copied", .rtf = std::nullopt, .html = std::nullopt, .png = std::nullopt});
        protocol::ClipboardBundle same;
        same.text = "copied";
        if (c.echo) host->hash = clipboard_hash(same);
        auto manager = ClipboardManager::create(host, source);
        ASSERT_TRUE(manager);
        std::unique_lock held(host->guard, std::defer_lock);
        if (c.guard_held) held.lock();
        manager->on_clipboard_change();
        ASSERT_EQ(host->deliveries.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(host->deliveries[0].text, "copied");
            EXPECT_EQ(host->deliveries[0].origin_device_id, "aaaaaaaaaaaaaaaaaaaaaaaa");
            EXPECT_EQ(host->hash, clipboard_hash(same));
        } else if (!c.echo) {
            EXPECT_FALSE(host->hash) << "the hash stays as it was";
        }
    }
}

TEST(ClipboardApply, WritesOnceAndPulses) {
    auto host = std::make_shared<FakeHost>();
    FakeSource source;
    auto bundle = from_b("hello", "<b>hello</b>");
    bundle.png = image::encode_png(picture()).value();
    ASSERT_TRUE(apply_remote(*host, source, bundle));
    EXPECT_EQ(source.board->writes, 1);
    EXPECT_EQ(source.board->content.text, "hello");
    EXPECT_EQ(source.board->content.html, "<b>hello</b>");
    EXPECT_EQ(source.board->image, picture());
    ASSERT_EQ(host->pulses.size(), 1u);
    EXPECT_EQ(
        host->pulses[0],
        (core::ClipboardPulsePayload{
            "bbbbbbbbbbbbbbbbbbbbbbbb", "Desk B", core::Direction::Right, {"text/plain", "text/html", "image/png"}}));
    EXPECT_EQ(host->snapshots, 1);
    // The stored hash is that of what the clipboard holds now.
    auto held = read_clipboard_bundle(*source.board, "x", host->clock());
    EXPECT_EQ(host->hash, clipboard_hash(*held));

    // The same content again, under another id: already applied.
    auto again = bundle;
    again.id = "6f1c7a9e-2b4d-4c8e-9a1f-3d5e7b9c1a2f";
    ASSERT_TRUE(apply_remote(*host, source, again));
    EXPECT_EQ(source.board->writes, 1);
    EXPECT_EQ(host->pulses.size(), 1u);

    // The watcher then sees its own write and sends nothing back.
    auto manager = ClipboardManager::create(host, source);
    manager->on_clipboard_change();
    EXPECT_TRUE(host->deliveries.empty());

    // Without the pulse setting: written and shown, no pulse requested.
    host->settings_.show_clipboard_pulse = false;
    ASSERT_TRUE(apply_remote(*host, source, from_b(std::nullopt, "<i>only html</i>")));
    EXPECT_EQ(source.board->content.html, "<i>only html</i>");
    EXPECT_FALSE(source.board->content.text);
    EXPECT_EQ(host->pulses.size(), 1u);
    EXPECT_EQ(host->snapshots, 2);
}

TEST(ClipboardApply, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(FakeHost&, FakeSource&, protocol::ClipboardBundle&)> setup;
        const char* error;  // nullptr: silently nothing
    };
    const Case cases[] = {
        {.name = "sender not in the group",
         .setup = [](auto&, auto&, auto& b) { b.origin_device_id = "cccccccccccccccccccccccc"; },
         .error = "clipboard sender is not in this group"},
        {.name = "PNG that does not decode",
         .setup = [](auto&, auto&, auto& b) { b.png = Bytes{0x89, 'P', 'N', 'G', 1, 2, 3}; },
         .error = "image is not a readable PNG"},
        {.name = "truncated PNG",
         .setup =
             [](auto&, auto&, auto& b) {
                 auto png = image::encode_png(picture()).value();
                 png.resize(png.size() / 2);
                 b.png = png;
             },
         .error = "image is not a readable PNG"},
        {.name = "clipboard refuses the write",
         .setup = [](auto&, FakeSource& s, auto&) { s.board->fail_writes = true; },
         .error = "the clipboard refused the content"},
        {.name = "no clipboard context",
         .setup = [](auto&, FakeSource& s, auto&) { s.fail_open = true; },
         .error = "cannot open X display :9"},
        {.name = "sharing paused",
         .setup = [](FakeHost& h, auto&, auto&) { h.settings_.sharing_paused = true; },
         .error = nullptr},
        {.name = "clipboard sharing off",
         .setup = [](FakeHost& h, auto&, auto&) { h.settings_.clipboard_enabled = false; },
         .error = nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_shared<FakeHost>();
        host->hash = "previous";
        FakeSource source;
        auto bundle = from_b("text");
        c.setup(*host, source, bundle);
        auto r = apply_remote(*host, source, bundle);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            EXPECT_TRUE(r);
        }
        EXPECT_EQ(source.board->writes, 0);
        EXPECT_FALSE(source.board->content.text);
        EXPECT_EQ(host->hash, "previous");
        EXPECT_TRUE(host->pulses.empty());
        EXPECT_EQ(host->snapshots, 0);
    }
}

// A host, and a source whose clipboard is a `Board`.
template <typename Board>
auto on_board() {
    auto source = std::make_shared<FakeSource>();
    auto board = std::make_shared<Board>();
    source->board = board;
    return std::tuple(std::make_shared<FakeHost>(), source, board);
}

// A clipboard that writes through, noting the last hash each write began with.
class NotingBoard : public FakeBoard {
public:
    explicit NotingBoard(FakeHost& host) : host_(host) {}
    Status replace(PasteboardContent c) override {
        hashes_at_write.push_back(host_.hash);
        return FakeBoard::replace(c);
    }
    std::vector<std::optional<std::string>> hashes_at_write;

private:
    FakeHost& host_;
};

// The last hash marks the newest content, which stops a delivery of this
// computer's own still under way: it moves only once the write succeeded.
TEST(ClipboardApply, TheLastHashMovesOnlyOnceTheBundleIsWritten) {
    auto host = std::make_shared<FakeHost>();
    host->hash = "previous";
    FakeSource source;
    auto board = std::make_shared<NotingBoard>(*host);
    source.board = board;
    board->fail_writes = true;
    ASSERT_FALSE(apply_remote(*host, source, from_b("refused")));
    board->fail_writes = false;
    ASSERT_TRUE(apply_remote(*host, source, from_b("written")));
    // Both writes began under the old hash, and the failed one left it there.
    EXPECT_EQ(board->hashes_at_write, (std::vector<std::optional<std::string>>{"previous", "previous"}));
    EXPECT_EQ(host->hash, clipboard_hash(from_b("written")));
}

// A PNG that decodes to the same picture as image::encode_png's but is other bytes:
// a text chunk after the header, as another program's encoder may write.
Bytes png_from_elsewhere(const image::RgbaImage& image) {
    Bytes png = image::encode_png(image).value();
    const std::string data = std::string("tEXt") + "Software" + '\0' + "elsewhere";
    Bytes chunk;
    const std::uint32_t length = static_cast<std::uint32_t>(data.size() - 4);
    for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<std::uint8_t>(length >> (24 - 8 * i)));
    chunk.insert(chunk.end(), data.begin(), data.end());
    const uLong crc = crc32(0, chunk.data() + 4, static_cast<uInt>(data.size()));
    for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<std::uint8_t>(crc >> (24 - 8 * i)));
    // Signature (8) and the header chunk (25).
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());
    return png;
}

// Keeps no RTF; its image, like every image, comes back encoded anew.
class PlainBoard : public FakeBoard {
public:
    Status replace(PasteboardContent c) override {
        auto kept = c;
        kept.rtf.reset();
        return FakeBoard::replace(kept);
    }
};

// What is stored after a write is what the clipboard gives back, so the
// watcher sends nothing back even when that differs from what was written.
TEST(ClipboardApply, TheWatcherTakesWhatTheClipboardKeptForItsOwnWrite) {
    auto [host, source, board] = on_board<PlainBoard>();
    auto bundle = from_b("hello");
    bundle.rtf = "{\\rtf1 hello}";
    bundle.png = png_from_elsewhere(picture());
    ASSERT_EQ(image::decode_png(*bundle.png).value(), picture());
    ASSERT_TRUE(apply_remote(*host, *source, bundle));
    ASSERT_FALSE(board->content.rtf);
    EXPECT_NE(host->hash, clipboard_hash(bundle));
    auto manager = ClipboardManager::create(host, *source);
    ASSERT_TRUE(manager);
    manager->on_clipboard_change();
    EXPECT_TRUE(host->deliveries.empty()) << "the written content went back to its sender";
    // A real copy afterwards is sent.
    board->copy({.text = "hello", .rtf = std::nullopt, .html = std::nullopt, .png = std::nullopt});
    manager->on_clipboard_change();
    EXPECT_EQ(host->deliveries.size(), 1u);
}

TEST(ClipboardWatcher, HandlesEachChangeWhenToldOfItAndStops) {
    auto host = std::make_shared<FakeHost>();
    FakeSource source;
    source.board->copy({.text = "before start", .rtf = std::nullopt, .html = std::nullopt, .png = std::nullopt});
    // What happens on the clipboard while the watcher waits, step by step;
    // the watcher's wake-up counts the changes it was told of.
    std::deque<std::function<void()>> script = {
        [&] { source.board->copy({.text = "one", .rtf = {}, .html = {}, .png = {}}); },
        [] {},  // nothing changed: the wait goes on
        [&] { source.board->copy({.text = "two", .rtf = {}, .html = {}, .png = {}}); },
        [&] { ASSERT_TRUE(apply_remote(*host, source, from_b("from b"))); },  // our own write
        [&] {
            host->quitting_ = true;
            source.board->copy({.text = "while quitting", .rtf = {}, .html = {}, .png = {}});
        },
    };
    int told = 0, waits = 0;
    watch_clipboard(
        host, source, [&] { ++told; },
        [&](const std::function<bool()>& moved) {
            ++waits;
            EXPECT_FALSE(moved()) << "a change was seen before the wait";
            while (!script.empty()) {
                auto step = std::move(script.front());
                script.pop_front();
                step();
                if (moved()) return true;
            }
            ADD_FAILURE() << "the watcher should have stopped";
            return false;
        });
    ASSERT_EQ(host->deliveries.size(), 2u);
    EXPECT_EQ(host->deliveries[0].text, "one");
    EXPECT_EQ(host->deliveries[1].text, "two");
    EXPECT_EQ(told, 4) << "the clipboard wakes the watcher after each change";
    EXPECT_EQ(waits, 4) << "one wait per change";
    EXPECT_TRUE(host->errors.empty());
}

TEST(ClipboardWatcher, StartFailuresGoToTheErrorSlot) {
    auto host = std::make_shared<FakeHost>();
    FakeSource source;
    auto never = [](const std::function<bool()>&) {
        ADD_FAILURE() << "the watcher should not wait";
        return false;
    };
    source.fail_open = true;
    watch_clipboard(host, source, [] {}, never);
    source.fail_open = false;
    source.board->fail_watch = true;
    watch_clipboard(host, source, [] {}, never);
    EXPECT_EQ(host->errors, (std::vector<std::string>{"Clipboard sharing could not start: cannot open X display :9",
                                                      "Clipboard monitoring is unavailable: no change events"}));
}

// A clipboard that counts the watcher's looks at its count and the contents
// read from it.
class CountedBoard : public FakeBoard {
public:
    Result<std::uint64_t> change_count() override {
        looks.fetch_add(1);
        return FakeBoard::change_count();
    }
    Result<PasteboardFormats> formats() override {
        reads.fetch_add(1);
        return FakeBoard::formats();
    }
    // Waits at most 5 s for `n` of `counter`.
    static bool reached(const std::atomic<int>& counter, int n) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (counter.load() < n && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return counter.load() >= n;
    }
    std::atomic<int> looks{0};
    std::atomic<int> reads{0};
};

// The watcher's thread reads a copy as soon as the clipboard tells of it,
// and ends with the watcher: nothing looks at the clipboard once it is gone.
TEST(ClipboardWatcher, ReadsACopyWhenToldAndNothingOnceGone) {
    auto [host, source, board] = on_board<CountedBoard>();
    auto watcher = std::make_unique<Watcher>(host, source);
    ASSERT_TRUE(CountedBoard::reached(board->looks, 1)) << "the watcher did not start";
    board->copy({.text = "copied", .rtf = {}, .html = {}, .png = {}});
    ASSERT_TRUE(CountedBoard::reached(board->reads, 1)) << "the copy was not read";
    watcher.reset();
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(host->deliveries[0].text, "copied");
    const int looks = board->looks.load();
    board->copy({.text = "after the end", .rtf = {}, .html = {}, .png = {}});
    EXPECT_EQ(board->looks.load(), looks) << "the watcher looked after its end";
    EXPECT_EQ(board->reads.load(), 1);
}

// A clipboard whose owner answers only when the test lets it.
class GatedBoard : public FakeBoard {
public:
    Status replace(PasteboardContent c) override {
        std::unique_lock lock(mutex);
        written.push_back(c.text.value_or(""));
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        return FakeBoard::replace(c);
    }
    // Waits at most 5 s for `n` writes to have begun.
    bool begun(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return written.size() >= n; });
    }
    void let_through() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::vector<std::string> written;
    std::vector<std::thread::id> threads;
};

TEST(ClipboardRemoteWriter, WritesInOrderOffTheCallersThreadAndKeepsTheNewest) {
    auto [host, source, board] = on_board<GatedBoard>();
    RemoteWriter writer(host, source);
    // The caller (an Asio worker in the program) never waits for the write.
    auto handed = std::async(std::launch::async, [&] {
        writer.write(from_b("first"));
        ASSERT_TRUE(board->begun(1)) << "the first write did not start";
        for (int i = 1; i <= 6; ++i) writer.write(from_b(fmt::format("w{}", i)));
    });
    ASSERT_EQ(handed.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "write() waited for the clipboard";
    handed.get();
    board->let_through();
    ASSERT_TRUE(board->begun(5));
    std::lock_guard lock(board->mutex);
    // Only the newest waiting ones were kept, in the order they came.
    EXPECT_EQ(board->written, (std::vector<std::string>{"first", "w3", "w4", "w5", "w6"}));
    EXPECT_NE(board->threads.front(), std::this_thread::get_id());
}

// Nothing writes on once the writer is gone: its end waits for the write in
// progress and drops the waiting ones.
TEST(ClipboardRemoteWriter, ItsEndWaitsForTheWriteInProgress) {
    auto [host, source, board] = on_board<GatedBoard>();
    auto writer = std::make_unique<RemoteWriter>(host, source);
    writer->write(from_b("first"));
    ASSERT_TRUE(board->begun(1));
    writer->write(from_b("waiting"));
    auto ended = std::async(std::launch::async, [&] { writer.reset(); });
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the writer ended with its write still under way";
    board->let_through();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::lock_guard lock(board->mutex);
    EXPECT_EQ(board->written, std::vector<std::string>{"first"});
}

// Refuses to keep any content whose text is "refused".
class RefusingBoard : public FakeBoard {
public:
    Status replace(PasteboardContent c) override {
        if (c.text == "refused") return fail("the clipboard refused the content");
        return FakeBoard::replace(c);
    }
};

// Each bundle is asked about right before its write, in the order handed
// over, and only a write that succeeded is told.
TEST(ClipboardRemoteWriter, AsksBeforeEachWriteAndTellsOnlyOfWritesThatSucceeded) {
    auto [host, source, board] = on_board<RefusingBoard>();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(what));
        changed.notify_all();
    };
    RemoteWriter writer(host, source);
    for (std::string text : {"first", "stale", "refused", "last"}) {
        writer.write(
            from_b(text),
            [&note, text] {
                note("ask " + text);
                return text != "stale";
            },
            [&note, text] { note("written " + text); });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= 6; }))
        << fmt::format("{}", fmt::join(seen, ", "));
    EXPECT_EQ(seen, (std::vector<std::string>{"ask first", "written first", "ask stale", "ask refused", "ask last",
                                              "written last"}));
    EXPECT_EQ(board->writes, 2);
}

// Free memory is handed back after a large copy is written, not after every
// one: the walk cost 3-70 ms of the writer's thread for each small copy.
TEST(ClipboardRemoteWriter, HandsBackFreeMemoryOnlyAfterALargeCopy) {
    auto [host, source, board] = on_board<FakeBoard>();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> written;
    RemoteWriter writer(host, source);
    const auto before = free_memory_releases();
    for (std::string text : {std::string("small"), std::string(2 * kLargeTransfer, 'x'), std::string("after"),
                             std::string("last")})
        writer.write(from_b(text), {}, [&, name = text.substr(0, 5)] {
            std::lock_guard lock(mutex);
            written.push_back(name);
            changed.notify_all();
        });
    std::unique_lock lock(mutex);
    // Each write's release comes before the next write.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return written.size() == 4; }));
    EXPECT_EQ(free_memory_releases() - before, 1u);
}

// Notes each write as its text, or "image", and keeps no picture.
class ListingBoard : public FakeBoard {
public:
    Status replace(PasteboardContent c) override {
        std::lock_guard lock(mutex);
        written.push_back(c.text.value_or("image"));
        changed.notify_all();
        return {};
    }
    // Waits at most 5 s for `n` writes.
    bool reached(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return written.size() >= n; });
    }
    std::vector<std::string> list() {
        std::lock_guard lock(mutex);
        return written;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> written;
};

// What a member's images claim is what checking them may cost: two files
// claiming 8192x8192 RGBA (each cut after its first row, so they fail at
// once) spend its whole budget, and its next image, however small, waits on
// the clock for what it costs, unless a newer copy comes first and takes its
// place.
TEST(ClipboardRemoteWriter, AMembersImagesWaitForItsDecodingBudget) {
    auto [host, source, board] = on_board<ListingBoard>();
    const Bytes row = image::testing::flat_png({.width = 8192, .height = 1, .bit_depth = 8, .colour_type = 6});
    const Bytes claiming = image::testing::claiming_size(row, 8192, 8192);
    ASSERT_EQ(2 * image::read_png_header(claiming).value().data_bytes, DecodeBudget::kBurst);
    const Bytes small = image::testing::flat_png({.width = 64, .height = 64, .bit_depth = 8, .colour_type = 6});
    const auto small_cost = std::chrono::duration<double>(
        static_cast<double>(image::read_png_header(small).value().data_bytes) / DecodeBudget::kPerSecond);
    auto image = [&](const Bytes& png) {
        auto bundle = from_b(std::nullopt);
        bundle.png = png;
        return bundle;
    };
    RemoteWriter writer(host, source);
    for (int i = 0; i < 2; ++i) writer.write(image(claiming));
    writer.write(image(small));
    // It waits on the clock, the claims refused unwritten.
    auto waiting = [&] {
        for (int i = 0; i < 500 && host->time->sleepers() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return host->time->sleepers() == 1;
    };
    ASSERT_TRUE(waiting()) << "the small image did not wait";
    EXPECT_TRUE(board->list().empty());
    host->time->advance(std::chrono::ceil<std::chrono::nanoseconds>(small_cost) - std::chrono::microseconds(1));
    EXPECT_EQ(host->time->sleepers(), 1u);
    host->time->advance(std::chrono::microseconds(1));
    ASSERT_TRUE(board->reached(1));

    // Spent again; the next image waits, and a text copied after it is
    // written at once in its place.
    writer.write(image(claiming));
    writer.write(image(small));
    ASSERT_TRUE(waiting());
    writer.write(from_b("newer"));
    ASSERT_TRUE(board->reached(2));
    EXPECT_EQ(board->list(), (std::vector<std::string>{"image", "newer"}));
}

}  // namespace
}  // namespace corvane::clipboard
