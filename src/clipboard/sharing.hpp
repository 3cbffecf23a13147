#pragma once
// Clipboard sharing: a watcher thread that sends each new local clipboard
// content to the group, and the applying of a content received from a
// member. Echoes are suppressed by one content hash that the host (the
// core) keeps: a local change that hashes to it is not sent, a received
// bundle that hashes to it is not written, and after a write the hash of
// what the clipboard really holds is stored, so the watcher takes its own
// write for an echo.
//
// The module reaches the core only through ClipboardHost, declared here;
// the clipboard itself only through Pasteboard.

#include "base/clock.hpp"
#include "base/result.hpp"
#include "clipboard/pasteboard.hpp"
#include "core/ui_records.hpp"
#include "image/png.hpp"
#include "model/settings.hpp"
#include "protocol/wire/clipboard.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::clipboard {

inline constexpr std::chrono::nanoseconds kPulseDuration{1'200'000'000};

// What clipboard sharing needs of the core.
class ClipboardHost {
public:
    virtual ~ClipboardHost() = default;
    // The settings as the core reports them: sharingPaused reads true while
    // the system permissions are incomplete.
    [[nodiscard]] virtual AppSettings settings() const = 0;
    [[nodiscard]] virtual bool in_group() const = 0;
    [[nodiscard]] virtual std::string device_id() const = 0;
    // The name of that member of the saved group; none without a group or
    // such a member.
    [[nodiscard]] virtual std::optional<std::string> member_name(std::string_view device_id) const = 0;
    [[nodiscard]] virtual core::Direction direction_to(std::string_view device_id) const = 0;
    // Held while a received bundle is written and while a local change is
    // handled; taken before the hash lock.
    virtual std::mutex& apply_guard() = 0;
    // The last clipboard hash, each call one taking of its lock.
    [[nodiscard]] virtual std::optional<std::string> last_hash() const = 0;
    virtual void set_last_hash(std::optional<std::string> hash) = 0;
    // Starts the delivery of a local bundle to the members, detached.
    virtual void start_delivery(protocol::ClipboardBundle bundle, std::string hash) = 0;
    // Takes the next edge-pulse generation and asks the main thread to show
    // the pulse; failures are ignored.
    virtual void request_edge_pulse(const core::ClipboardPulsePayload& payload, std::string_view event,
                                    std::chrono::nanoseconds duration) = 0;
    virtual void set_error(std::string message) = 0;
    virtual void emit_snapshot() = 0;
    [[nodiscard]] virtual bool quitting() const = 0;
    [[nodiscard]] virtual Clock clock() const = 0;
};

// SHA-256 over, for text, html, rtf and png in this order and only when
// present, the part's length as u64 little endian and its bytes; 64
// lowercase hexadecimal characters.
std::string clipboard_hash(const protocol::ClipboardBundle& bundle);

// The clipboard's content as a bundle of `origin`; none when no part could
// be read. A part that fails to read is left out.
std::optional<protocol::ClipboardBundle> read_clipboard_bundle(Pasteboard& board, std::string origin,
                                                               const Clock& clock);

// Writes a bundle received from a member. Refuses a sender that is not a
// member of the saved group before anything is written. The last hash
// becomes that of what the clipboard holds once the write has succeeded,
// and stays as it was when it fails.
Status apply_remote(ClipboardHost& host, PasteboardSource& source, protocol::ClipboardBundle bundle);

// How much image data the received images of one member may have this
// computer check: a small PNG can claim a large picture, and checking it
// costs time by the picture's rows (image::PngHeader::data_bytes). Each
// member may spend kBurst at once, the largest picture the limits allow,
// and kPerSecond more each second, up to kBurst again.
class DecodeBudget {
public:
    static constexpr double kBurst = static_cast<double>(image::kMaxImageDataBytes);
    static constexpr double kPerSecond = 32.0 * 1024 * 1024;

    // How long `origin` waits before `bytes` more may be checked; zero when
    // they may be at once.
    [[nodiscard]] MonoTime::duration wait(const std::string& origin, std::uint64_t bytes, MonoTime now) const;
    void spend(const std::string& origin, std::uint64_t bytes, MonoTime now);

private:
    struct Spent {
        double left = kBurst;
        MonoTime at{};
    };
    [[nodiscard]] static double left_at(const Spent& spent, MonoTime now);
    std::map<std::string, Spent, std::less<>> members_;
};

// Writes received bundles with apply_remote on a thread of its own
// ("corvane-clipwr"), one after another in the order they were handed
// over, so that no Asio worker waits on the clipboard's owner. At most
// kPendingWrites wait; a newer bundle pushes out the oldest waiting one,
// which it would overwrite anyway. A bundle whose image its origin's
// DecodeBudget does not cover yet waits, on the host's clock, until it
// does, unless a newer bundle comes first and takes its place. A failed
// write is logged at warning level "incoming clipboard could not be
// applied: {:#}".
class RemoteWriter {
public:
    static constexpr std::size_t kPendingWrites = 4;

    RemoteWriter(std::weak_ptr<ClipboardHost> host, std::shared_ptr<PasteboardSource> source);
    // Waits for the write in progress (unless called on the writer's own
    // thread); waiting bundles are dropped.
    ~RemoteWriter();
    RemoteWriter(const RemoteWriter&) = delete;
    RemoteWriter& operator=(const RemoteWriter&) = delete;

    // Returns at once. `still_newest`, when set, is asked right before the
    // write (false drops the bundle); `written`, when set, is called once
    // apply_remote has succeeded.
    void write(protocol::ClipboardBundle bundle, std::function<bool()> still_newest = {},
               std::function<void()> written = {});

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The watcher's handler: one local clipboard content read and handed to
// the delivery unless sharing is off or paused, this computer is in no
// group, a received bundle is being written, or it is an echo.
class ClipboardManager {
public:
    // Opens the clipboard context; its error is the library's.
    static Result<ClipboardManager> create(std::weak_ptr<ClipboardHost> host, PasteboardSource& source);
    // The bytes of the content it read (0: none).
    std::size_t on_clipboard_change();
    [[nodiscard]] Pasteboard& pasteboard() { return *board_; }

private:
    ClipboardManager(std::weak_ptr<ClipboardHost> host, std::shared_ptr<Pasteboard> board)
        : host_(std::move(host)), board_(std::move(board)) {}
    std::weak_ptr<ClipboardHost> host_;
    std::shared_ptr<Pasteboard> board_;
};

// How the watcher waits: until `moved` holds (true), or until the watch is
// to end (false); `moved` is asked again whenever the clipboard's wake-up runs.
using WatchWait = std::function<bool(const std::function<bool()>& moved)>;

// The watcher's body: the manager, then a wait for each move of the
// owner-change count (the clipboard runs `wake` after each), the handler
// called after each move; ends when the host is gone or quitting. Nothing
// looks at the clipboard between changes. Start-up failures go to the host's
// error slot.
void watch_clipboard(std::weak_ptr<ClipboardHost> host, PasteboardSource& source, std::function<void()> wake,
                     const WatchWait& wait);

// The thread "corvane-clipbrd" running watch_clipboard; when it cannot start,
// nothing is reported. Its end (stop, or the destructor) ends the watch and
// waits for the look in progress, unless it runs on that very thread: the
// last owner of the core may be the watcher, for one look.
class Watcher {
public:
    Watcher(std::weak_ptr<ClipboardHost> host, std::shared_ptr<PasteboardSource> source);
    ~Watcher() { stop(); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace corvane::clipboard
