#include "input/routing/routing.hpp"

namespace corvane::input::routing {

std::optional<Edge> clipboard_direction(std::span<const LayoutNode>, std::string_view, std::string_view) {
    return std::nullopt;
}

}  // namespace corvane::input::routing
