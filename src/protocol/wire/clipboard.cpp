#include "protocol/wire/clipboard.hpp"

namespace corvane::protocol {

std::vector<std::string> ClipboardBundle::formats() const {
    std::vector<std::string> out;
    if (text) out.emplace_back("text/plain");
    if (html) out.emplace_back("text/html");
    if (rtf) out.emplace_back("text/rtf");
    if (png) out.emplace_back("image/png");
    return out;
}

std::size_t ClipboardBundle::content_size() const {
    std::size_t n = png ? png->size() : 0;
    for (const auto* part : {&text, &html, &rtf})
        if (*part) n += (*part)->size();
    return n;
}

}  // namespace corvane::protocol
