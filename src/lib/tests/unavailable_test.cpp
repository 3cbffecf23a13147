// The "not available" neighbours: the permission answers come from the
// process-wide flags.

#include "lib/unavailable.hpp"
#include "permissions/permissions.hpp"

#include <gtest/gtest.h>

namespace corvane::lib {
namespace {

using core::CapabilityStatus;

TEST(ProcessPermissions, FollowTheProcessWideFlags) {
    auto permissions = process_permissions();
    const struct {
        std::uint8_t flag;
        CapabilityStatus status;
    } cases[] = {{permissions::kNotChecked, CapabilityStatus::Checking},
                 {permissions::kVerified, CapabilityStatus::Ready},
                 {permissions::kDenied, CapabilityStatus::PermissionNeeded},
                 {permissions::kUnverified, CapabilityStatus::Unavailable},
                 {9, CapabilityStatus::Checking}};
    for (const auto& c : cases) {
        permissions::NETWORK.store(c.flag);
        EXPECT_EQ(permissions->local_network(), c.status) << int(c.flag);
    }
    for (bool ready : {true, false}) {
        permissions::READY.store(ready);
        EXPECT_EQ(permissions->ready(), ready);
    }
    permissions::NETWORK.store(permissions::kNotChecked);
}

}  // namespace
}  // namespace corvane::lib
