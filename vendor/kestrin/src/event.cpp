#include "kestrin/event.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace kestrin {

std::string debug_text(const GrabError& error) {
    static constexpr std::array<std::string_view, 8> kNames = {
        "EventTapError", "LoopSourceError", "MissingDisplayError", "KeyboardError",
        "KeyHookError",  "MouseHookError",  "SimulateError",       "IoError"};
    std::string_view name = kNames[static_cast<std::size_t>(error.kind)];
    if (error.kind == GrabErrorKind::KeyHookError || error.kind == GrabErrorKind::MouseHookError)
        return fmt::format("{}({})", name, error.code);
    return std::string(name);
}

}  // namespace kestrin
