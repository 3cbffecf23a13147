#pragma once
// Logging: one compact line per event through the "corvane" spdlog logger.

#include "base/fmt.hpp"

#include <spdlog/spdlog.h>

#include <string_view>

namespace corvane::log {

// Installs the process logger: the filter comes from SPDLOG_LEVEL when set,
// else the default (info). Safe to call more than once.
void init();

std::shared_ptr<spdlog::logger> logger();

template <typename... Args>
void debug(spdlog::format_string_t<Args...> f, Args&&... args) {
    logger()->debug(f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(spdlog::format_string_t<Args...> f, Args&&... args) {
    logger()->info(f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(spdlog::format_string_t<Args...> f, Args&&... args) {
    logger()->warn(f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(spdlog::format_string_t<Args...> f, Args&&... args) {
    logger()->error(f, std::forward<Args>(args)...);
}

}  // namespace corvane::log
