#pragma once
// The X11 CLIPBOARD selection, on a display connection and a thread of its
// own. That thread answers every other client's requests while this
// computer owns the clipboard (TARGETS, TIMESTAMP and each stored target,
// INCR above the server's core request size), reads what another owner
// offers (INCR included; what it serves itself without the server) and
// counts owner changes through XFixes. Callers
// on other threads hand it jobs and wait for them; since the thread keeps
// answering requests while it waits for an owner, reading back right after
// writing is served by this same thread and cannot deadlock.
//
// Not the clipboard's meaning: which formats exist and how text is encoded
// is the pasteboard's business (x11_pasteboard.hpp).

#include "base/encoding.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::clipboard {

// Bytes kept alive by whatever holds them (a string, a byte vector): one
// buffer serves several targets, and what this computer serves is read
// back without a copy.
class HeldBytes {
public:
    HeldBytes() = default;
    template <typename Buffer>
    static HeldBytes of(Buffer buffer) {
        auto held = std::make_shared<Buffer>(std::move(buffer));
        HeldBytes out(held, {reinterpret_cast<const std::uint8_t*>(held->data()), held->size()});
        if constexpr (std::is_same_v<Buffer, Bytes>) out.own_ = held.get();
        return out;
    }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    // Whether they were read back from what this computer serves, that is
    // from what it wrote itself.
    [[nodiscard]] bool served_here() const { return served_here_; }
    [[nodiscard]] HeldBytes as_served_here() const {
        HeldBytes served = *this;
        served.served_here_ = true;
        return served;
    }
    // The bytes in a buffer of their own: the held one itself when nothing
    // else holds it (a large copy just read is not copied again), else a copy.
    [[nodiscard]] Bytes take() &&;
    // The bytes as text; when nothing else holds them, their pages go back
    // to the system as they are copied, so that a large copy's text and the
    // bytes it was read as are never both held whole.
    [[nodiscard]] std::string take_text() &&;

private:
    HeldBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
        : owner_(std::move(owner)), bytes_(bytes) {}
    std::shared_ptr<const void> owner_;
    std::span<const std::uint8_t> bytes_;
    bool served_here_ = false;
    Bytes* own_ = nullptr;  // the held buffer, when it is a byte vector
};

class X11Selection {
public:
    // Connects to `display` (DISPLAY when absent). Fails with "cannot open
    // X display {}" and the like.
    static Result<std::unique_ptr<X11Selection>> open(const std::optional<std::string>& display = std::nullopt);
    ~X11Selection();
    X11Selection(const X11Selection&) = delete;
    X11Selection& operator=(const X11Selection&) = delete;

    // The targets the owner offers; empty when nobody owns the clipboard.
    Result<std::vector<std::string>> targets();
    // The owner's data for `target`; none when there is no owner or it
    // refuses the target. While this computer is the owner, what it serves
    // (served_here).
    Result<std::optional<HeldBytes>> read(const std::string& target);
    // Takes the clipboard with these targets and their data.
    Status write(std::vector<std::pair<std::string, HeldBytes>> items);

    // Owner changes seen since the connection opened, this computer's own
    // included; "the X server has no XFixes extension" without it.
    Result<std::uint64_t> changes() const;
    // Called on the connection's thread right after each owner change is
    // counted (in place of the one set before); it must not wait for a job.
    void on_change(std::function<void()> listener);
    // Whether the connection still works.
    [[nodiscard]] bool connected() const;

    struct Impl;

private:
    explicit X11Selection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::clipboard
