// Temporary definitions of the operations that are still being written, so
// that the library links. Each owner deletes its part here as it implements
// it in the file named.

#include "core/app_core.hpp"

namespace corvane::core {

namespace {
Status not_yet() { return fail("not implemented yet"); }
}  // namespace

// TODO(E): core/join.cpp
void OutgoingJoins::insert(std::string request_id, OutgoingJoin entry, UtcTime) {
    entries_.insert_or_assign(std::move(request_id), std::move(entry));
}
Result<OutgoingJoin> OutgoingJoins::take_matching(std::string_view, std::string_view, UtcTime) {
    return unexpected(not_yet().error());
}
Status admit_pending_join(PendingJoins&, PendingJoin, UtcTime) { return not_yet(); }
std::optional<std::string> join_refusal(const GroupState*, const JoinRequest&) { return std::nullopt; }
Status join::validate_join_package(const OutgoingJoin&, std::string_view, std::string_view, const GroupPackage&) {
    return not_yet();
}
Task<Status> AppCore::request_join(std::string, std::optional<std::string>) { co_return not_yet(); }
Status AppCore::add_pending_join(JoinRequest, PeerEndpoint) { return not_yet(); }
// TODO(E): move to core/join.cpp (already the whole rule).
void AppCore::expire_requests() {
    auto now = UtcTime::from_wall(clock.wall());
    pending_joins.with([&](PendingJoins& table) {
        std::erase_if(table, [&](const auto& entry) { return entry.second.request.expires_at <= now; });
    });
}
Task<Status> AppCore::respond_to_join(std::string, bool) { co_return not_yet(); }
Task<std::optional<std::string>> AppCore::respond_to_join_command(std::string, bool) {
    co_return std::optional<std::string>("not implemented yet");
}
Task<Status> AppCore::accept_join_decision(protocol::JoinDecision, protocol::Key32) { co_return not_yet(); }

// TODO(E): core/apply.cpp
Task<Result<SyncFollowUp>> AppCore::apply_group_package(GroupPackage, bool) {
    co_return unexpected(not_yet().error());
}
Task<void> AppCore::revoke_relay_video(std::string) { co_return; }

}  // namespace corvane::core
