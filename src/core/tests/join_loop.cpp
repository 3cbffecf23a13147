#include "core/tests/join_loop.hpp"

#include <variant>

namespace corvane::core::testing {

namespace {

std::string kind_of(const protocol::WireMessage& message) {
    if (std::holds_alternative<protocol::JoinRequestMessage>(message)) return "JoinRequest";
    if (std::holds_alternative<protocol::JoinDecision>(message)) return "JoinDecision";
    if (std::holds_alternative<protocol::GroupSync>(message)) return "GroupSync";
    return "other";
}

Task<LoopOutcome> receive(fakes::Delivery d) {
    LoopOutcome out;
    out.to = d.to->identity().id;
    out.kind = kind_of(d.message);
    auto note = [&](const Status& s) {
        if (!s) out.error = s.error().message();
    };
    // The trust checks of the peer connections' message loop first.
    const auto sender = protocol::device_id_of_key(d.sender_key);
    if (auto refusal = d.to->refusal_of(d.message, trust::Sender{sender, d.sender_key})) {
        out.error = refusal->text;
        co_return out;
    }
    if (auto* m = std::get_if<protocol::JoinRequestMessage>(&d.message)) {
        PeerEndpoint reply;
        reply.identity = m->request.from_device;
        reply.address = d.from_address;
        reply.tcp_port = m->reply_tcp_port;
        reply.udp_port = m->reply_udp_port;
        if (auto admitted = d.to->add_pending_join(m->request, std::move(reply)); !admitted)
            out.error = admitted.error().message();
    } else if (auto* m = std::get_if<protocol::JoinDecision>(&d.message)) {
        note(co_await d.to->accept_join_decision(*m, d.sender_key));
    } else if (auto* m = std::get_if<protocol::GroupSync>(&d.message)) {
        auto applied = co_await d.to->apply_group_package(m->package, true);
        if (applied) out.follow_up = *applied;
        else out.error = applied.error().message();
    }
    co_return out;
}

}  // namespace

JoinLoop::JoinLoop(fakes::Loopback& hub) {
    hub.set_handler([shared = shared_](fakes::Delivery d) -> Task<Status> {
        auto out = co_await receive(std::move(d));
        std::lock_guard lock(shared->mutex);
        shared->outcomes.push_back(std::move(out));
        co_return Status{};
    });
}

std::vector<LoopOutcome> JoinLoop::outcomes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->outcomes;
}

std::vector<LoopOutcome> JoinLoop::of(std::string_view kind) const {
    std::vector<LoopOutcome> out;
    for (auto& o : outcomes()) {
        if (o.kind == kind) out.push_back(std::move(o));
    }
    return out;
}

void advertise(const CorePtr& target, const CorePtr& observer) {
    PeerEndpoint e;
    e.identity = target->identity();
    if (auto group = target->group_state()) {
        e.group_id = group->id;
        e.group_name = group->name;
        e.group_member_count = group->members.size();
    }
    e.address = IpAddress::v4(127, 0, 0, 1);
    e.tcp_port = target->listening_port;
    e.udp_port = target->udp_port;
    observer->note_discovered_peer(std::move(e));
}

}  // namespace corvane::core::testing
