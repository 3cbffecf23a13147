#pragma once
// The message kinds that carry group membership between computers.

#include "model/codec/codec.hpp"
#include "model/records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::protocol {

// The reply ports are the sender's own listening TCP port and UDP port.

// Kind `JoinRequest`: asks a computer that advertises a group to admit this one.
struct JoinRequestMessage {
    JoinRequest request;
    std::uint16_t reply_tcp_port = 0;
    std::uint16_t reply_udp_port = 0;
    friend bool operator==(const JoinRequestMessage&, const JoinRequestMessage&) = default;
};

struct JoinDecision {
    std::string request_id;
    bool approved = false;
    std::optional<std::string> reason;    // on refusal
    std::optional<GroupPackage> package;  // on approval
    DeviceIdentity sender;
    std::uint16_t reply_tcp_port = 0;
    std::uint16_t reply_udp_port = 0;
    friend bool operator==(const JoinDecision&, const JoinDecision&) = default;
};

struct GroupSync {
    GroupPackage package;
    DeviceIdentity sender;
    std::uint16_t reply_tcp_port = 0;
    std::uint16_t reply_udp_port = 0;
    friend bool operator==(const GroupSync&, const GroupSync&) = default;
};

struct MemberLeft {
    std::string group_id;
    std::string device_id;  // of the computer that leaves
    friend bool operator==(const MemberLeft&, const MemberLeft&) = default;
};

}  // namespace corvane::protocol

namespace corvane::codec {

template <>
struct RecordInfo<protocol::JoinRequestMessage> {
    using M = protocol::JoinRequestMessage;
    static constexpr std::string_view name = "JoinRequest";
    static constexpr auto fields =
        std::make_tuple(field("request", &M::request), field("reply_tcp_port", &M::reply_tcp_port),
                        field("reply_udp_port", &M::reply_udp_port));
};

template <>
struct RecordInfo<protocol::JoinDecision> {
    using M = protocol::JoinDecision;
    static constexpr std::string_view name = "JoinDecision";
    static constexpr auto fields = std::make_tuple(
        field("request_id", &M::request_id), field("approved", &M::approved), optional_field("reason", &M::reason),
        optional_field("package", &M::package), field("sender", &M::sender),
        field("reply_tcp_port", &M::reply_tcp_port), field("reply_udp_port", &M::reply_udp_port));
};

template <>
struct RecordInfo<protocol::GroupSync> {
    using M = protocol::GroupSync;
    static constexpr std::string_view name = "GroupSync";
    static constexpr auto fields =
        std::make_tuple(field("package", &M::package), field("sender", &M::sender),
                        field("reply_tcp_port", &M::reply_tcp_port), field("reply_udp_port", &M::reply_udp_port));
};

template <>
struct RecordInfo<protocol::MemberLeft> {
    static constexpr std::string_view name = "MemberLeft";
    static constexpr auto fields = std::make_tuple(field("group_id", &protocol::MemberLeft::group_id),
                                                   field("device_id", &protocol::MemberLeft::device_id));
};

}  // namespace corvane::codec
