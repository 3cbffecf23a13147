// Received group packages of any shape through the checks and both merges:
// nothing may crash, and a merged group with members has a valid layout.

#include "core/group.hpp"
#include "core/layout.hpp"
#include "model/codec/codec.hpp"

#include <cstdlib>

using namespace corvane;
using namespace corvane::core;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto package = codec::from_msgpack<GroupPackage>(std::span(data, size));
    if (!package) return 0;
    GroupState& received = package->group;
    (void)group::validate_package(*package);
    // Validation bounds what reaches a merge.
    if (received.members.size() > group::kMaxReceivedMembers || received.removed.size() > group::kMaxReceivedTombstones)
        return 0;

    GroupMember self = received.members.empty() ? GroupMember{"self", "Self", Platform::Macos, "key", true, false, 0}
                                                : received.members.front();
    std::vector<DisplayInfo> displays =
        received.layout.empty() ? std::vector<DisplayInfo>{} : received.layout[0].displays;
    (void)group::shared_content_key(received);
    (void)validate_layout(received.layout);
    if (received.layout.size() >= 2)
        (void)layout_direction(received.layout, received.layout[0].device_id, received.layout[1].device_id);

    auto joined = group::merge_group_states(nullptr, received, self, displays);
    require(joined.group.members.empty() || validate_layout(joined.group.layout).has_value());

    auto merged = group::merge_group_states(&joined.group, received, self, displays);
    require(validate_layout(merged.group.layout).has_value());
    require(merged.group.revision <= kMaxRevision);

    std::vector<LayoutNode> layout = received.layout;
    (void)apply_topology_to_layout(layout, self.id, displays);
    return 0;
}
