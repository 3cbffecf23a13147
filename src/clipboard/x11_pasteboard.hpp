#pragma once
// The clipboard of an X11 desktop as a Pasteboard: plain text as UTF8_STRING
// (also served as text/plain;charset=utf-8 and, narrowed to Latin-1, as
// STRING; read back from STRING when nothing better is offered), HTML as
// text/html, RTF as text/rtf and application/rtf, images as image/png (an
// image/jpeg is read too and comes back encoded as PNG).

#include "clipboard/pasteboard.hpp"
#include "clipboard/x11_selection.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::clipboard {

class X11Pasteboard : public Pasteboard {
public:
    explicit X11Pasteboard(std::shared_ptr<X11Selection> selection) : selection_(std::move(selection)) {}

    Result<PasteboardFormats> formats() override;
    Result<std::string> read_text(TextKind kind) override;
    Result<Bytes> read_png() override;
    Status replace(PasteboardContent content) override;
    Result<std::uint64_t> change_count() override { return selection_->changes(); }
    void on_change(std::function<void()> moved) override { selection_->on_change(std::move(moved)); }

private:
    std::shared_ptr<X11Selection> selection_;
};

// One selection connection for the process, opened on first use and again
// when it was lost: on X11 the clipboard's content lives in its owner's
// connection, so contexts share it instead of each opening their own.
class X11PasteboardSource : public PasteboardSource {
public:
    explicit X11PasteboardSource(std::optional<std::string> display = std::nullopt) : display_(std::move(display)) {}
    Result<std::shared_ptr<Pasteboard>> open() override;

private:
    std::optional<std::string> display_;
    std::mutex mutex_;
    std::shared_ptr<X11Selection> selection_;
};

// Text conversions of the X11 targets, exposed for tests.
std::string latin1_to_utf8(std::span<const std::uint8_t> latin1);
Bytes utf8_to_latin1(std::string_view utf8);  // characters beyond Latin-1 become '?'
// text/html as browsers put it: UTF-8, or UTF-16 with a byte-order mark.
std::optional<std::string> html_text(std::span<const std::uint8_t> data);

}  // namespace corvane::clipboard
