#pragma once
// The program's logging set-up: one compact line per event on standard
// output (UTC time with six fractional digits, level, message), filtered by
// "corvane=info,warn" unless SPDLOG_LEVEL holds a valid filter, with GLib's
// log records (GTK, WebKit, libnotify) routed through the same filter;
// coloured on a terminal unless NO_COLOR is set to a non-empty value.

#include "base/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::shell {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Critical, Off };

// A filter: a level for every target whose name begins with a directive's
// target (the longest such wins), else the bare level.
struct LogFilter {
    LogLevel fallback = LogLevel::Error;
    std::vector<std::pair<std::string, LogLevel>> targets;
    [[nodiscard]] LogLevel level_for(std::string_view target) const;
};

inline constexpr std::string_view kDefaultLogFilter = "corvane=info,warn";

// "target=level" and "level" directives separated by commas; none when any
// directive is not valid.
std::optional<LogFilter> parse_log_filter(std::string_view text);
// The filter from the environment's text, or the default.
LogFilter log_filter_from(const char* environment_text);

// Installs the process logger and routes GLib's records into it.
Status setup_logging();

}  // namespace corvane::shell
