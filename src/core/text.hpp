#pragma once
// Small text helpers of the group rules.

#include <string_view>

namespace corvane::core {

// The text without Unicode white space (the White_Space property) at either
// end. Bytes that are not valid UTF-8 count as non-space characters.
std::string_view trim_white_space(std::string_view text);

}  // namespace corvane::core
