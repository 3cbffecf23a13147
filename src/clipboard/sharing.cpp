#include "clipboard/sharing.hpp"

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/random.hpp"
#include "base/thread.hpp"
#include "image/png.hpp"

#include <fmt/ranges.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <thread>

namespace corvane::clipboard {

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string clipboard_hash(const protocol::ClipboardBundle& bundle) {
    // Each part's length and bytes are digested where they lie: a large copy is not copied again.
    std::vector<std::span<const std::uint8_t>> parts;
    std::array<std::array<std::uint8_t, 8>, 4> lengths{};
    auto add = [&](std::span<const std::uint8_t> part) {
        auto& length = lengths[parts.size() / 2];
        for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(std::uint64_t{part.size()} >> (8 * i));
        parts.push_back(length);
        parts.push_back(part);
    };
    for (const auto* text : {&bundle.text, &bundle.html, &bundle.rtf})
        if (*text) add(bytes_of(**text));
    if (bundle.png) add(*bundle.png);
    return to_hex(sha256(parts));
}

std::optional<protocol::ClipboardBundle> read_clipboard_bundle(Pasteboard& board, std::string origin,
                                                               const Clock& clock) {
    auto formats = board.formats();
    if (!formats) {
        log::debug("clipboard formats could not be read: {:#}", formats.error());
        return std::nullopt;
    }
    protocol::ClipboardBundle bundle;
    auto text = [&](bool present, TextKind kind, std::optional<std::string>& into) {
        if (!present) return;
        if (auto got = board.read_text(kind)) into = std::move(*got);
    };
    text(formats->text, TextKind::Plain, bundle.text);
    text(formats->html, TextKind::Html, bundle.html);
    text(formats->rtf, TextKind::Rtf, bundle.rtf);
    if (formats->image) {
        if (auto png = board.read_png()) bundle.png = std::move(*png);
    }
    if (!bundle.text && !bundle.html && !bundle.rtf && !bundle.png) return std::nullopt;
    bundle.id = random_uuid_v4();
    bundle.origin_device_id = std::move(origin);
    bundle.created_at_ms = clock.wall_ms();
    return bundle;
}

namespace {

// Writes the bundle's parts, taking them over; a PNG is checked to decode first.
Status write_bundle(PasteboardSource& source, protocol::ClipboardBundle bundle) {
    TRY_ASSIGN(auto board, source.open());
    if (bundle.png) TRY_STATUS(image::check_png(*bundle.png));
    PasteboardContent content{std::move(bundle.text), std::move(bundle.rtf), std::move(bundle.html),
                              std::move(bundle.png)};
    if (content.empty()) return {};
    return board->replace(std::move(content));
}

// The hash of what the clipboard really holds after a write, which may
// differ from what was written; `written` when it cannot be read.
std::string held_hash(PasteboardSource& source, std::string origin, const Clock& clock, std::string written) {
    if (auto board = source.open()) {
        if (auto read = read_clipboard_bundle(**board, std::move(origin), clock)) return clipboard_hash(*read);
    }
    return written;
}

}  // namespace

Status apply_remote(ClipboardHost& host, PasteboardSource& source, protocol::ClipboardBundle bundle) {
    const AppSettings settings = host.settings();
    if (!settings.clipboard_enabled || settings.sharing_paused) return {};
    // The sender must be a member before anything is written.
    const auto name = host.member_name(bundle.origin_device_id);
    if (!name) return fail("clipboard sender is not in this group");
    std::string hash = clipboard_hash(bundle);
    if (host.last_hash() == hash) return {};
    std::string origin = bundle.origin_device_id;
    auto formats = bundle.formats();
    {
        // The guard keeps the watcher off the clipboard until the hash is
        // stored; the hash moves only once the bundle is written, so that a
        // write that fails supersedes no delivery of this computer's own.
        std::lock_guard guard(host.apply_guard());
        TRY_STATUS(write_bundle(source, std::move(bundle)));
        host.set_last_hash(held_hash(source, origin, host.clock(), std::move(hash)));
    }
    const core::ClipboardPulsePayload payload{origin, *name, host.direction_to(origin), std::move(formats)};
    if (settings.show_clipboard_pulse) {
        log::info("Incoming clipboard applied; requesting edge pulse from {}", core::direction_text(payload.direction));
        host.request_edge_pulse(payload, core::kClipboardPulseEvent, kPulseDuration);
    }
    host.emit_snapshot();
    return {};
}

namespace {

struct RemoteWrite {
    protocol::ClipboardBundle bundle;
    std::function<bool()> still_newest;
    std::function<void()> written;
};

}  // namespace

struct RemoteWriter::State {
    std::weak_ptr<ClipboardHost> host;
    std::shared_ptr<PasteboardSource> source;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<RemoteWrite> pending;
    bool stopped = false;
    std::thread thread;  // started by the first write
};

RemoteWriter::RemoteWriter(std::weak_ptr<ClipboardHost> host, std::shared_ptr<PasteboardSource> source)
    : state_(std::make_shared<State>()) {
    state_->host = std::move(host);
    state_->source = std::move(source);
}

RemoteWriter::~RemoteWriter() {
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        state_->pending.clear();
        state_->changed.notify_all();
        thread = std::move(state_->thread);
    }
    // The write in progress ends first, so that nothing writes on once the
    // program's end has begun; but the last owner of the core may be the
    // writer itself.
    join_unless_self(thread);
}

void RemoteWriter::write(protocol::ClipboardBundle bundle, std::function<bool()> still_newest,
                         std::function<void()> written) {
    std::lock_guard lock(state_->mutex);
    if (state_->pending.size() >= kPendingWrites) state_->pending.pop_front();
    state_->pending.push_back(RemoteWrite{std::move(bundle), std::move(still_newest), std::move(written)});
    state_->changed.notify_one();
    if (state_->thread.joinable()) return;
    // Owning only the state: the last owner of the core may be this very
    // thread, for the length of one write.
    try {
        state_->thread = std::thread([state = state_] {
            name_this_thread("corvane-clipwr");
            for (;;) {
                std::unique_lock lock(state->mutex);
                state->changed.wait(lock, [&] { return state->stopped || !state->pending.empty(); });
                if (state->stopped) return;
                auto next = std::move(state->pending.front());
                state->pending.pop_front();
                lock.unlock();
                auto host = state->host.lock();
                if (!host || (next.still_newest && !next.still_newest())) continue;
                const std::size_t size = next.bundle.content_size();
                if (auto applied = apply_remote(*host, *state->source, std::move(next.bundle)); !applied)
                    log::warn("incoming clipboard could not be applied: {:#}", applied.error());
                else if (next.written)
                    next.written();
                // The bundle and what the clipboard served before it are freed by now.
                release_free_memory_after(size);
            }
        });
    } catch (const std::system_error& e) {
        log::warn("incoming clipboard could not be applied: {}", e.what());
        state_->pending.clear();
    }
}

Result<ClipboardManager> ClipboardManager::create(std::weak_ptr<ClipboardHost> host, PasteboardSource& source) {
    TRY_ASSIGN(auto board, source.open());
    return ClipboardManager(std::move(host), std::move(board));
}

std::size_t ClipboardManager::on_clipboard_change() {
    log::debug("local clipboard change detected");
    auto host = host_.lock();
    if (!host) return 0;
    const AppSettings settings = host->settings();
    if (!settings.clipboard_enabled || settings.sharing_paused) return 0;
    if (!host->in_group()) return 0;
    std::unique_lock guard(host->apply_guard(), std::try_to_lock);
    if (!guard.owns_lock()) return 0;  // a received bundle is being written
    auto bundle = read_clipboard_bundle(*board_, host->device_id(), host->clock());
    if (!bundle) return 0;
    const std::size_t size = bundle->content_size();
    std::string hash = clipboard_hash(*bundle);
    if (host->last_hash() == hash) return size;
    host->set_last_hash(hash);
    log::debug("local clipboard bundle queued formats={} png_bytes={}", fmt::join(bundle->formats(), ","),
               bundle->png ? bundle->png->size() : 0);
    guard.unlock();
    host->start_delivery(std::move(*bundle), std::move(hash));
    return size;
}

void watch_clipboard(std::weak_ptr<ClipboardHost> host, PasteboardSource& source, std::function<void()> wake,
                     const WatchWait& wait) {
    auto manager = ClipboardManager::create(host, source);
    if (!manager) {
        if (auto h = host.lock()) h->set_error(fmt::format("Clipboard sharing could not start: {:#}", manager.error()));
        return;
    }
    // Told of changes before the count is first read, so that none falls between.
    Pasteboard& board = manager->pasteboard();
    board.on_change(std::move(wake));
    auto seen = board.change_count();
    if (!seen) {
        board.on_change(nullptr);
        if (auto h = host.lock()) h->set_error(fmt::format("Clipboard monitoring is unavailable: {}", seen.error()));
        return;
    }
    log::debug("clipboard watcher started");
    std::uint64_t last = *seen;
    for (;;) {
        std::uint64_t now = last;
        const bool moved = wait([&] {
            auto count = board.change_count();
            if (count) now = *count;
            return now != last;
        });
        if (!moved) break;
        if (auto h = host.lock(); !h || h->quitting()) break;
        last = now;
        // What a large look read is freed by now (the delivery frees its own).
        release_free_memory_after(manager->on_clipboard_change());
    }
    board.on_change(nullptr);
}

struct Watcher::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    std::thread thread;
    // Run by the clipboard after each owner change: the watcher looks again.
    static std::function<void()> waker(const std::shared_ptr<State>& state) {
        return [weak = std::weak_ptr<State>(state)] {
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->mutex);
                s->changed.notify_all();
            }
        };
    }
};

Watcher::Watcher(std::weak_ptr<ClipboardHost> host, std::shared_ptr<PasteboardSource> source)
    : state_(std::make_shared<State>()) {
    std::lock_guard lock(state_->mutex);
    try {
        state_->thread = std::thread([state = state_, host = std::move(host), source = std::move(source)] {
            name_this_thread("corvane-clipbrd");
            watch_clipboard(host, *source, State::waker(state), [&state](const std::function<bool()>& moved) {
                std::unique_lock lock(state->mutex);
                state->changed.wait(lock, [&] { return state->stopped || moved(); });
                return !state->stopped;
            });
        });
    } catch (const std::system_error&) {
        // Nothing is reported when the thread cannot start.
    }
}

void Watcher::stop() {
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        thread = std::move(state_->thread);
    }
    state_->changed.notify_all();
    join_unless_self(thread);
}

}  // namespace corvane::clipboard
