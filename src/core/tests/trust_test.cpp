// Who may send what: each kind's refusal, and the sender it takes.

#include "core/tests/fixtures.hpp"
#include "core/trust.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvane::core::trust {
namespace {

using protocol::WireMessage;

protocol::Key32 key_of(const GroupMember& m) {
    protocol::Key32 key{};
    auto bytes = protocol::decode_key(m.public_key).value();
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

DeviceIdentity identity_of(const GroupMember& m) { return {m.id, m.name, m.platform, m.public_key}; }

TEST(Trust, EachKindTakesOnlyTheSenderItMayComeFrom) {
    const GroupMember self = fixtures::member(1, "Self"), peer = fixtures::member(2, "Peer"),
                      other = fixtures::member(3, "Other"), removed = fixtures::member(4, "Removed"),
                      stranger = fixtures::member(5, "Stranger");
    GroupState group;
    group.id = "group-1";
    group.members = {self, peer, other, removed};
    group.removed = {RemovedMember{removed.public_key, 1}};
    const protocol::VideoLease lease{"lease-1", peer.id, self.id, "Self", true, true, 0, {}};

    GroupPackage package{group, Bytes(32, 1)};
    GroupPackage foreign = package;
    foreign.group.id = "group-2";
    auto join = [&](const GroupMember& from) {
        return protocol::JoinRequestMessage{JoinRequest{"r", identity_of(from), group.id, "G", {}, {}}, 1, 2};
    };
    auto decision = [&](const GroupMember& from) {
        return protocol::JoinDecision{"r", true, std::nullopt, package, identity_of(from), 1, 2};
    };
    auto sync = [&](const GroupPackage& p, const GroupMember& from) {
        return protocol::GroupSync{p, identity_of(from), 1, 2};
    };
    auto clipboard = [&](const std::string& origin) {
        protocol::ClipboardBundle b;
        b.origin_device_id = origin;
        return protocol::Clipboard{b};
    };
    auto realtime = protocol::Realtime{{protocol::SessionId{1}, 1, protocol::CursorEvent{"l", 0, 0, true}}};

    struct Case {
        const char* name;
        WireMessage message;
        const GroupMember& from;
        std::string refusal;  // empty: taken
        bool over_lan = true;
        bool no_group = false;
        bool no_lease = false;
        std::optional<std::string> coordinator = std::nullopt;
        bool internet_video = false;
        bool from_non_member = false;
    };
    const Case cases[] = {
        {"join request on the LAN", join(stranger), stranger, ""},
        {"join request over the relay", join(stranger), stranger, "joining is accepted only over the local network",
         false},
        {"join request for another identity", join(peer), stranger, "device identity did not match secure channel"},
        {"join decision over the relay", decision(stranger), stranger, "joining is accepted only over the local network",
         false},
        {"join decision for another identity", decision(peer), stranger,
         "device identity did not match secure channel"},
        {"group sync from a member", sync(package, peer), peer, ""},
        {"group sync without a group", sync(package, peer), peer,
         "group updates are accepted only from the current group", true, true},
        {"group sync of another group", sync(foreign, peer), peer, "untrusted group update"},
        {"group sync from a removed computer", sync(package, removed), removed, "untrusted group update", true, false,
         false, std::nullopt, false, true},
        {"group sync for another identity", sync(package, other), peer, "device identity did not match secure channel"},
        {"member left of its own", protocol::MemberLeft{group.id, peer.id}, peer, ""},
        {"member left for another", protocol::MemberLeft{group.id, other.id}, peer,
         "member identity did not match secure channel"},
        {"clipboard of its own", clipboard(peer.id), peer, ""},
        {"clipboard of another origin", clipboard(other.id), peer, "untrusted clipboard sender"},
        {"clipboard from a removed computer", clipboard(removed.id), removed, "untrusted clipboard sender"},
        {"proposal of its own", protocol::LeaseProposal{"p", peer.id, self.id, 1}, peer, ""},
        {"proposal for another viewer", protocol::LeaseProposal{"p", other.id, self.id, 1}, peer,
         "untrusted remote-view proposal"},
        {"proposal for a non-member", protocol::LeaseProposal{"p", peer.id, stranger.id, 1}, peer,
         "untrusted remote-view proposal"},
        {"lease from the coordinator", protocol::LeaseGranted{lease}, peer, "", true, false, false, peer.id},
        {"lease from another", protocol::LeaseGranted{lease}, peer,
         "remote-view lease was not issued by the group coordinator", true, false, false, other.id},
        {"revocation from the viewer", protocol::LeaseRevoked{"lease-1", "why"}, peer, ""},
        {"revocation from the coordinator", protocol::LeaseRevoked{"lease-1", "why"}, other, "", true, false, false,
         other.id},
        {"revocation from a bystander", protocol::LeaseRevoked{"lease-1", "why"}, other,
         "untrusted remote-view revocation"},
        {"revocation without a lease", protocol::LeaseRevoked{"lease-1", "why"}, peer,
         "untrusted remote-view revocation", true, false, true},
        {"stream request of the viewer", protocol::VideoStreamRequest{"lease-1", self.id}, peer, ""},
        {"stream request over the relay", protocol::VideoStreamRequest{"lease-1", self.id}, peer,
         "video over the Internet is turned off", false},
        {"stream request over the relay, video allowed", protocol::VideoStreamRequest{"lease-1", self.id}, peer, "",
         false, false, false, std::nullopt, true},
        {"stream request of another lease", protocol::VideoStreamRequest{"lease-2", self.id}, peer,
         "unexpected video stream request"},
        {"stream request from a bystander", protocol::VideoStreamRequest{"lease-1", self.id}, other,
         "unexpected video stream request"},
        {"path probe over the relay", protocol::VideoPathProbe{"p"}, peer, "video over the Internet is turned off",
         false},
        {"stream start of the target", protocol::VideoStreamStart{"lease-1", self.id}, self, ""},
        {"stream start from another", protocol::VideoStreamStart{"lease-1", self.id}, peer, "unexpected video stream"},
        {"frame of another source", protocol::VideoFrame{"lease-1", other.id, 1, 1, 1, 1, {}}, peer,
         "video source did not match secure channel"},
        {"real time from a member", realtime, peer, ""},
        {"real time from a removed computer", realtime, removed, "untrusted real-time input sender"},
        {"real time from a stranger", realtime, stranger, "untrusted real-time input sender"},
        {"ping from a stranger", protocol::Ping{1, {}, {}}, stranger, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = key_of(c.from);
        const Facts facts{c.no_group ? nullptr : &group, self.id, c.coordinator, c.no_lease ? nullptr : &lease,
                          c.internet_video};
        auto refusal = check(c.message, Sender{c.from.id, key, c.over_lan}, facts);
        EXPECT_EQ(refusal ? refusal->text : "", c.refusal);
        EXPECT_EQ(refusal && refusal->from_non_member, c.from_non_member);
    }
}

TEST(Trust, OnlyATrustedMembersOwnKeyCounts) {
    const GroupMember self = fixtures::member(1, "Self"), peer = fixtures::member(2, "Peer"),
                      removed = fixtures::member(4, "Removed");
    GroupState group;
    group.members = {self, peer, removed};
    group.removed = {RemovedMember{removed.public_key, 1}};
    EXPECT_TRUE(trusted_member(&group, self.id, peer.id, key_of(peer)));
    EXPECT_FALSE(trusted_member(&group, self.id, peer.id, key_of(removed)));  // another key
    EXPECT_FALSE(trusted_member(&group, self.id, removed.id, key_of(removed)));  // tombstoned
    EXPECT_FALSE(trusted_member(&group, self.id, self.id, key_of(self)));        // this computer
    EXPECT_FALSE(trusted_member(nullptr, self.id, peer.id, key_of(peer)));
}

}  // namespace
}  // namespace corvane::core::trust
