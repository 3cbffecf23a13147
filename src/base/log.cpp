#include "base/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <mutex>

namespace corvane::log {

namespace {
std::once_flag once;
std::shared_ptr<spdlog::logger> instance;

void make() {
    instance = spdlog::get("corvane");
    if (!instance) {
        instance = spdlog::stderr_color_mt("corvane");
    }
    instance->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc);
    instance->set_level(spdlog::level::info);
    // SPDLOG_LEVEL (for example "corvane=debug") replaces the default filter.
    spdlog::cfg::load_env_levels();
}
}  // namespace

void init() { std::call_once(once, make); }

std::shared_ptr<spdlog::logger> logger() {
    init();
    return instance;
}

}  // namespace corvane::log
