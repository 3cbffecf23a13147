#pragma once
// The gate in front of the group commands: nothing changes while the system
// permissions are incomplete.

#include "base/result.hpp"
#include "permissions/permissions.hpp"

#include <atomic>

namespace corvane::core {

inline Status require_permissions() {
    if (!permissions::READY.load(std::memory_order_acquire))
        return fail("Complete system permissions before using Corvane");
    return {};
}

}  // namespace corvane::core
