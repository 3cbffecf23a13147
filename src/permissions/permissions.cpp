#include "permissions/permissions.hpp"

#include "permissions/monitor.hpp"

#include <mutex>

namespace corvane::permissions {

namespace {
std::mutex checks_mutex;
std::shared_ptr<Checks> installed;

std::shared_ptr<Checks> checks() {
    std::lock_guard lock(checks_mutex);
    return installed;
}
}  // namespace

Status start(const std::shared_ptr<core::AppCore>&) { return {}; }

void install_checks(std::shared_ptr<Checks> c) {
    std::lock_guard lock(checks_mutex);
    installed = std::move(c);
}

bool listen_event_access() {
    auto c = checks();
    return c && c->capture();
}
bool post_event_access() {
    auto c = checks();
    return c && c->control();
}
bool screen_capture_access() {
    auto c = checks();
    return c && c->screen();
}

}  // namespace corvane::permissions
