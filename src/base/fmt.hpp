#pragma once
// fmt, with its formatting engine taken from the shared library instead of
// being compiled again in every unit that logs or formats an Error: spdlog's
// calls and fmt::format_to reach detail::vformat_to<char>, which fmt 9 leaves
// to implicit instantiation (about 2.5 s of compile time per unit) although
// libfmt exports it. Include this before anything that includes fmt.

#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
extern template FMT_API void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>&, fmt::basic_string_view<char>,
                                                           fmt::basic_format_args<fmt::buffer_context<char>>,
                                                           fmt::detail::locale_ref);
#endif
