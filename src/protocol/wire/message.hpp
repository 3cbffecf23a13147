#pragma once
// WireMessage: the one message type of secure channels, sixteen kinds in a
// fixed order (a reader accepts a kind by its index as well as its name).
// On the wire a message is the one-entry map {kind name: body}.

#include "base/encoding.hpp"
#include "base/result.hpp"
#include "model/codec/codec.hpp"
#include "model/records.hpp"
#include "protocol/wire/clipboard.hpp"
#include "protocol/wire/group.hpp"
#include "protocol/wire/realtime.hpp"
#include "protocol/wire/video.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvane::protocol {

struct Clipboard {
    static constexpr bool newtype_variant = true;
    ClipboardBundle value;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
};

struct LeaseGranted {
    static constexpr bool newtype_variant = true;
    VideoLease value;
    friend bool operator==(const LeaseGranted&, const LeaseGranted&) = default;
};

struct Realtime {
    static constexpr bool newtype_variant = true;
    DatagramPayload value;
    friend bool operator==(const Realtime&, const Realtime&) = default;
};

enum class ProbeDirection { Ping, Pong };

// `Ping` and `Pong` share their fields: the prober's wall-clock
// milliseconds (echoed unchanged by the answer), the sender's displays and
// its sharing-pause flag when it tells it.
template <ProbeDirection D>
struct HeartbeatProbe {
    std::uint64_t sent_at_ms = 0;
    std::vector<DisplayInfo> displays;
    std::optional<bool> sharing_paused;
    friend bool operator==(const HeartbeatProbe&, const HeartbeatProbe&) = default;
};
using Ping = HeartbeatProbe<ProbeDirection::Ping>;
using Pong = HeartbeatProbe<ProbeDirection::Pong>;

using WireMessage = std::variant<JoinRequestMessage, JoinDecision, GroupSync, MemberLeft, Clipboard, LeaseProposal,
                                 LeaseGranted, LeaseRevoked, VideoStreamRequest, VideoPathProbe, VideoPathReady,
                                 VideoStreamStart, VideoFrame, Realtime, Ping, Pong>;

inline constexpr std::size_t kWireNestingBudget = 1024;

namespace detail {
template <typename T, typename V>
struct KindIndex;
template <typename T, typename... Kinds>
struct KindIndex<T, std::variant<Kinds...>> {
    static constexpr std::size_t value = [] {
        std::size_t i = 0;
        bool found = false;
        ((found = found || std::is_same_v<T, Kinds>, i += found ? 0 : 1), ...);
        return i;
    }();
};
}  // namespace detail

// The index of the kind T of WireMessage.
template <typename T>
inline constexpr std::size_t kind_index = detail::KindIndex<T, WireMessage>::value;

// MessagePack with records as maps keyed by field name; fails only when
// memory runs out.
Result<Bytes> encode_wire(const WireMessage& message);
// Reads one message from the start of the bytes; what follows it is ignored.
Result<WireMessage> decode_wire(std::span<const std::uint8_t> bytes);
// The index of the kind that a message's first bytes name, read as
// decode_wire reads it; none when they name no kind (decode_wire then
// refuses the message). Only the envelope is read: the start of a message's
// first chunk is enough.
std::optional<std::size_t> wire_kind_index(std::span<const std::uint8_t> head);

}  // namespace corvane::protocol

namespace corvane::codec {

template <protocol::ProbeDirection D>
struct RecordInfo<protocol::HeartbeatProbe<D>> {
    using P = protocol::HeartbeatProbe<D>;
    static constexpr std::string_view name = D == protocol::ProbeDirection::Ping ? "Ping" : "Pong";
    static constexpr auto fields =
        std::make_tuple(field("sent_at_ms", &P::sent_at_ms), default_field("displays", &P::displays),
                        default_field("sharing_paused", &P::sharing_paused));
};

template <>
struct VariantInfo<protocol::WireMessage> {
    static constexpr std::string_view name = "WireMessage";
    static constexpr std::array<std::string_view, 16> names = {
        "JoinRequest",        "JoinDecision",   "GroupSync",      "MemberLeft",
        "Clipboard",          "LeaseProposal",  "LeaseGranted",   "LeaseRevoked",
        "VideoStreamRequest", "VideoPathProbe", "VideoPathReady", "VideoStreamStart",
        "VideoFrame",         "Realtime",       "Ping",           "Pong"};
};

}  // namespace corvane::codec
