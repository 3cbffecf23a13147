#include "permissions/permissions.hpp"

namespace corvane::permissions {

Status start(const std::shared_ptr<core::AppCore>&) { return {}; }

bool listen_event_access() { return false; }
bool post_event_access() { return false; }
bool screen_capture_access() { return false; }

}  // namespace corvane::permissions
