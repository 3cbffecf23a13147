#include "clipboard/x11_pasteboard.hpp"

#include "base/text.hpp"
#include "image/jpeg.hpp"
#include "image/png.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace corvane::clipboard {

namespace {

constexpr const char* kUtf8 = "UTF8_STRING";
constexpr const char* kUtf8Plain = "text/plain;charset=utf-8";
constexpr const char* kLatin1 = "STRING";
constexpr const char* kHtml = "text/html";
constexpr const char* kRtf = "text/rtf";
constexpr const char* kRtfAlt = "application/rtf";
constexpr const char* kPng = "image/png";
constexpr const char* kJpeg = "image/jpeg";

bool has(const std::vector<std::string>& targets, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const char* n) { return std::find(targets.begin(), targets.end(), n) != targets.end(); });
}

std::string as_text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The data of the first of `names` that the owner lists among its targets.
// Only listed targets are asked for: some owners answer any target with
// whatever they hold.
Result<std::optional<std::pair<std::string, HeldBytes>>> first_of(X11Selection& s,
                                                                  std::initializer_list<const char*> names) {
    TRY_ASSIGN(auto targets, s.targets());
    for (const char* n : names) {
        if (!has(targets, {n})) continue;
        TRY_ASSIGN(auto data, s.read(n));
        if (data)
            return std::optional<std::pair<std::string, HeldBytes>>(std::make_pair(std::string(n), std::move(*data)));
    }
    return std::optional<std::pair<std::string, HeldBytes>>();
}

}  // namespace

std::string latin1_to_utf8(std::span<const std::uint8_t> latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (std::uint8_t b : latin1) append_utf8(out, b);
    return out;
}

Bytes utf8_to_latin1(std::string_view utf8) {
    Bytes out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<std::uint8_t>(utf8[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
        n = std::min(n, utf8.size() - i);
        if (n == 1) out.push_back(b);
        else if (n == 2 && b <= 0xC3)
            out.push_back(static_cast<std::uint8_t>(((b & 0x1F) << 6) | (utf8[i + 1] & 0x3F)));
        else out.push_back('?');
        i += n;
    }
    return out;
}

std::optional<std::string> html_text(std::span<const std::uint8_t> data) {
    const bool le = data.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE;
    const bool be = data.size() >= 2 && data[0] == 0xFE && data[1] == 0xFF;
    if (!le && !be) {
        std::string text = as_text(data);
        if (!is_valid_utf8(text)) return std::nullopt;
        return text;
    }
    std::string out;
    auto unit = [&](std::size_t i) -> std::uint32_t {
        return le ? data[i] | (data[i + 1] << 8) : (data[i] << 8) | data[i + 1];
    };
    for (std::size_t i = 2; i + 1 < data.size(); i += 2) {
        std::uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < data.size()) {
            const std::uint32_t lo = unit(i + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            return std::nullopt;
        }
        append_utf8(out, u);
    }
    return out;
}

Result<PasteboardFormats> X11Pasteboard::formats() {
    TRY_ASSIGN(auto targets, selection_->targets());
    return PasteboardFormats{.text = has(targets, {kUtf8, kUtf8Plain, kLatin1}),
                             .html = has(targets, {kHtml}),
                             .rtf = has(targets, {kRtf, kRtfAlt}),
                             .image = has(targets, {kPng, kJpeg})};
}

Result<std::string> X11Pasteboard::read_text(TextKind kind) {
    std::optional<std::pair<std::string, HeldBytes>> got;
    switch (kind) {
        case TextKind::Plain: {
            TRY_ASSIGN(got, first_of(*selection_, {kUtf8, kUtf8Plain, kLatin1}));
            break;
        }
        case TextKind::Html: {
            TRY_ASSIGN(got, first_of(*selection_, {kHtml}));
            break;
        }
        case TextKind::Rtf: {
            TRY_ASSIGN(got, first_of(*selection_, {kRtf, kRtfAlt}));
            break;
        }
    }
    if (!got) return fail("the clipboard no longer holds that text");
    if (got->first == kLatin1) return latin1_to_utf8(got->second.bytes());
    if (kind == TextKind::Html) {
        if (auto text = html_text(got->second.bytes())) return std::move(*text);
        return fail("clipboard text is not valid UTF-8");
    }
    std::string text = std::move(got->second).take_text();
    if (!is_valid_utf8(text)) return fail("clipboard text is not valid UTF-8");
    return text;
}

Result<Bytes> X11Pasteboard::read_png() {
    TRY_ASSIGN(auto got, first_of(*selection_, {kPng, kJpeg}));
    if (!got) return fail("the clipboard no longer holds an image");
    const auto bytes = got->second.bytes();
    if (got->first == kJpeg) {
        TRY_ASSIGN(auto pixels, image::decode_jpeg(bytes, image::kMaxImagePixels));
        return image::encode_png(pixels);
    }
    // A PNG that decodes goes as it is: encoding its pixels anew gives the
    // same picture, at the cost of most of the copy's time. One this
    // computer serves was checked before it was written (replace); another
    // owner's is checked a row at a time, never held as pixels.
    if (!got->second.served_here()) TRY_STATUS(image::check_png(bytes));
    return std::move(got->second).take();
}

Status X11Pasteboard::replace(PasteboardContent content) {
    std::vector<std::pair<std::string, HeldBytes>> items;
    if (content.text) {
        // One buffer serves both UTF-8 targets, and STRING too while the text is ASCII.
        const bool ascii = is_ascii(*content.text);
        auto latin1 = ascii ? Bytes() : utf8_to_latin1(*content.text);
        auto text = HeldBytes::of(std::move(*content.text));
        items.emplace_back(kUtf8, text);
        items.emplace_back(kUtf8Plain, text);
        items.emplace_back(kLatin1, ascii ? text : HeldBytes::of(std::move(latin1)));
    }
    if (content.rtf) {
        auto rtf = HeldBytes::of(std::move(*content.rtf));
        items.emplace_back(kRtf, rtf);
        items.emplace_back(kRtfAlt, rtf);
    }
    if (content.html) items.emplace_back(kHtml, HeldBytes::of(std::move(*content.html)));
    if (content.png) items.emplace_back(kPng, HeldBytes::of(std::move(*content.png)));
    return selection_->write(std::move(items));
}

Result<std::shared_ptr<Pasteboard>> X11PasteboardSource::open() {
    std::lock_guard lock(mutex_);
    if (!selection_ || !selection_->connected()) {
        TRY_ASSIGN(auto opened, X11Selection::open(display_));
        selection_ = std::move(opened);
    }
    return std::shared_ptr<Pasteboard>(std::make_shared<X11Pasteboard>(selection_));
}

}  // namespace corvane::clipboard
