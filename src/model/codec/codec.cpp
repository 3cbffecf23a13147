#include "model/codec/codec.hpp"

namespace corvane::codec {

std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0: return "there are no variants";
        case 1: return fmt::format("expected `{}`", names[0]);
        case 2: return fmt::format("expected `{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "expected one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

}  // namespace corvane::codec
