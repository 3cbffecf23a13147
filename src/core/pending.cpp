// Temporary definitions of the operations that are still being written, so
// that the library links. Each owner deletes its part here as it implements
// it in the file named.

#include "core/app_core.hpp"

namespace corvane::core {

namespace {
Status not_yet() { return fail("not implemented yet"); }
}  // namespace

// TODO(F): core/membership.cpp
Task<Status> AppCore::disconnect_group() { co_return not_yet(); }
Task<Status> AppCore::leave_group_locally() { co_return not_yet(); }
Task<Status> AppCore::remove_group_member(std::string) { co_return not_yet(); }
Task<void> AppCore::forget_member(std::string) { co_return; }
void AppCore::send_removal_notice(PeerEndpoint, GroupPackage) {}
void AppCore::notice_removed_contact(const protocol::Key32&, PeerEndpoint) {}
Task<Status> AppCore::record_member_left(protocol::MemberLeft) { co_return not_yet(); }

// TODO(F): core/commands.cpp
Task<Status> AppCore::rename_group(std::string) { co_return not_yet(); }
Task<Status> AppCore::rename_device(std::string) { co_return not_yet(); }
Task<Status> AppCore::update_layout(std::vector<LayoutNode>) { co_return not_yet(); }
Task<Status> AppCore::update_settings(codec::JsonValue) { co_return not_yet(); }
Task<Status> AppCore::update_group_settings(GroupSettingsPatch) { co_return not_yet(); }

// TODO(F): core/leases.cpp
Task<void> AppCore::grant_video(std::string, std::string, std::string) { co_return; }
Task<void> AppCore::revoke_video(std::string) { co_return; }
void AppCore::apply_video_lease(protocol::VideoLease) {}
void AppCore::apply_video_revocation(std::string_view) {}
void AppCore::set_video_fullscreen(bool) {}
Task<void> AppCore::propose_video(std::string) { co_return; }
Task<void> AppCore::stop_video_lease() { co_return; }

}  // namespace corvane::core
