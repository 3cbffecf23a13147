#pragma once
// What clipboard sharing asks of the computer's clipboard: which of the four
// kinds of content it holds, reading each, replacing the whole content, and
// a count that moves whenever the content's owner changes, and a call after
// each move (the watcher waits for it). The X11 form is x11_pasteboard.hpp;
// tests use a fake.

#include "base/encoding.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane::clipboard {

enum class TextKind { Plain, Html, Rtf };

struct PasteboardFormats {
    bool text = false;
    bool html = false;
    bool rtf = false;
    bool image = false;
    friend bool operator==(const PasteboardFormats&, const PasteboardFormats&) = default;
};

// A new content: each part optional; `png` has been checked to decode.
struct PasteboardContent {
    std::optional<std::string> text;
    std::optional<std::string> rtf;
    std::optional<std::string> html;
    std::optional<Bytes> png;
    [[nodiscard]] bool empty() const { return !text && !rtf && !html && !png; }
};

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual Result<PasteboardFormats> formats() = 0;
    // UTF-8 text of that kind.
    virtual Result<std::string> read_text(TextKind kind) = 0;
    // The image as PNG bytes that decode: a PNG as the clipboard holds it,
    // an image in another form decoded and encoded as PNG.
    virtual Result<Bytes> read_png() = 0;
    // Takes the content over: a large copy is not copied again.
    virtual Status replace(PasteboardContent content) = 0;
    // Fails when changes cannot be watched.
    virtual Result<std::uint64_t> change_count() = 0;
    // `moved` runs, on any thread, after each move of the count (in place of
    // the one set before).
    virtual void on_change(std::function<void()> moved) = 0;
};

// Opens a context on the clipboard; every context sees the same clipboard.
class PasteboardSource {
public:
    virtual ~PasteboardSource() = default;
    virtual Result<std::shared_ptr<Pasteboard>> open() = 0;
};

}  // namespace corvane::clipboard
