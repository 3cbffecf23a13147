#include "shell/logging.hpp"

#include "base/log.hpp"

#include <glib.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <array>
#include <cstdlib>

namespace corvane::shell {

namespace {

struct Named {
    std::string_view name;
    LogLevel level;
};
constexpr std::array<Named, 8> kLevels = {{{"trace", LogLevel::Trace},
                                           {"debug", LogLevel::Debug},
                                           {"info", LogLevel::Info},
                                           {"warn", LogLevel::Warn},
                                           {"warning", LogLevel::Warn},
                                           {"error", LogLevel::Error},
                                           {"critical", LogLevel::Critical},
                                           {"off", LogLevel::Off}}};

std::optional<LogLevel> level_named(std::string_view name) {
    for (const auto& l : kLevels)
        if (l.name == name) return l.level;
    return std::nullopt;
}

spdlog::level::level_enum spdlog_level(LogLevel level) {
    return static_cast<spdlog::level::level_enum>(static_cast<int>(level));
}

LogFilter& installed_filter() {
    static LogFilter filter;
    return filter;
}

std::shared_ptr<spdlog::logger>& glib_logger() {
    static std::shared_ptr<spdlog::logger> logger;
    return logger;
}

LogLevel level_of_glib(GLogLevelFlags flags) {
    if (flags & G_LOG_LEVEL_ERROR) return LogLevel::Critical;
    if (flags & G_LOG_LEVEL_CRITICAL) return LogLevel::Error;
    if (flags & G_LOG_LEVEL_WARNING) return LogLevel::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return LogLevel::Info;
    return LogLevel::Debug;
}

GLogWriterOutput write_glib(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        std::string_view key = fields[i].key;
        if (fields[i].length >= 0) continue;  // only text fields
        if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
        else if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    }
    auto level = level_of_glib(flags);
    if (level < installed_filter().level_for(domain)) return G_LOG_WRITER_HANDLED;
    if (auto& logger = glib_logger()) logger->log(spdlog_level(level), "{}: {}", domain, message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

LogLevel LogFilter::level_for(std::string_view target) const {
    const std::pair<std::string, LogLevel>* best = nullptr;
    for (const auto& directive : targets)
        if (target.starts_with(directive.first) && (!best || directive.first.size() > best->first.size()))
            best = &directive;
    return best ? best->second : fallback;
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
    LogFilter filter;
    bool any = false;
    while (true) {
        auto comma = text.find(',');
        auto directive = text.substr(0, comma);
        if (directive.empty()) return std::nullopt;
        auto eq = directive.find('=');
        if (eq == std::string_view::npos) {
            auto level = level_named(directive);
            if (!level) return std::nullopt;
            filter.fallback = *level;
        } else {
            auto target = directive.substr(0, eq);
            auto level = level_named(directive.substr(eq + 1));
            if (target.empty() || !level) return std::nullopt;
            filter.targets.emplace_back(std::string(target), *level);
        }
        any = true;
        if (comma == std::string_view::npos) break;
        text = text.substr(comma + 1);
    }
    if (!any) return std::nullopt;
    return filter;
}

LogFilter log_filter_from(const char* environment_text) {
    if (environment_text)
        if (auto filter = parse_log_filter(environment_text)) return *filter;
    return *parse_log_filter(kDefaultLogFilter);
}

// The level is the coloured part of a line ("%^...%$"); the sink leaves it
// plain when it does not colour.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v";

Status setup_logging() {
    try {
        // Colour codes only for a terminal: a log file or a pipe gets plain text.
        const char* no_color = std::getenv("NO_COLOR");
        auto mode = no_color && *no_color ? spdlog::color_mode::never : spdlog::color_mode::automatic;
        auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
        auto filter = log_filter_from(std::getenv("SPDLOG_LEVEL"));
        installed_filter() = filter;
        if (!spdlog::get("corvane")) spdlog::register_logger(std::make_shared<spdlog::logger>("corvane", sink));
        log::init();
        // GLib's lines take the same hand-off: in order with ours, and the
        // main loop never waits for the output either.
        const auto& handed = log::logger()->sinks();
        auto glib = std::make_shared<spdlog::logger>("glib", handed.begin(), handed.end());
        glib->set_pattern(kPattern, spdlog::pattern_time_type::utc);
        glib->set_level(spdlog::level::trace);
        glib_logger() = glib;
        // After log::init, which reads SPDLOG_LEVEL its own way and sets a pattern
        // without the coloured range.
        log::logger()->set_pattern(kPattern, spdlog::pattern_time_type::utc);
        log::logger()->set_level(spdlog_level(filter.level_for("corvane")));
        log::logger()->flush_on(spdlog::level::info);
        g_log_set_writer_func(write_glib, nullptr, nullptr);
    } catch (const std::exception& e) {
        return failf("could not install the logger: {}", e.what());
    }
    return {};
}

}  // namespace corvane::shell
