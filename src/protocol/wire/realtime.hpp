#pragma once
// The real-time payload (input events and remote-view pointer positions)
// and the receiver's replay guard.

#include "model/codec/codec.hpp"
#include "protocol/wire/remote_input.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace corvane::protocol {

// Drawn once per process; written as an array of 16 small integers.
using SessionId = std::array<std::uint8_t, 16>;

struct InputEvent {
    static constexpr bool newtype_variant = true;
    RemoteInput value;
    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// The pointer inside a remote view, as fractions of the viewed picture.
struct CursorEvent {
    std::string lease_id;
    double x = 0;
    double y = 0;
    bool visible = false;
    friend bool operator==(const CursorEvent&, const CursorEvent&) = default;
};

using DatagramEvent = std::variant<InputEvent, CursorEvent>;

struct DatagramPayload {
    SessionId session_id{};
    std::uint64_t sequence = 0;
    DatagramEvent event;
    friend bool operator==(const DatagramPayload&, const DatagramPayload&) = default;
};

struct RealtimeSessionSequence {
    SessionId session_id{};
    std::uint64_t sequence = 0;  // highest accepted
};

// Per sender device id, the last accepted sequence of up to eight sessions,
// ordered by the time of each session's last accepted payload. The caller
// serialises access (the core's runtime write lock).
class RealtimeSequences {
public:
    static constexpr std::size_t kSessionsPerSender = 8;

    // True when the payload is to be applied: its session is new to this
    // sender, or its sequence is above the session's last accepted one.
    bool accept(std::string_view device_id, const SessionId& session_id, std::uint64_t sequence);

private:
    struct Sessions {
        std::array<RealtimeSessionSequence, kSessionsPerSender> entries{};  // oldest first
        std::size_t count = 0;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Sessions, TextHash, std::equal_to<>> senders_;
};

}  // namespace corvane::protocol

namespace corvane::codec {

template <>
struct RecordInfo<protocol::CursorEvent> {
    static constexpr std::string_view name = "Cursor";
    static constexpr auto fields =
        std::make_tuple(field("lease_id", &protocol::CursorEvent::lease_id), field("x", &protocol::CursorEvent::x),
                        field("y", &protocol::CursorEvent::y), field("visible", &protocol::CursorEvent::visible));
};

template <>
struct VariantInfo<protocol::DatagramEvent> {
    static constexpr std::string_view name = "DatagramEvent";
    static constexpr std::array<std::string_view, 2> names = {"Input", "Cursor"};
};

template <>
struct RecordInfo<protocol::DatagramPayload> {
    static constexpr std::string_view name = "DatagramPayload";
    static constexpr auto fields = std::make_tuple(field("session_id", &protocol::DatagramPayload::session_id),
                                                   field("sequence", &protocol::DatagramPayload::sequence),
                                                   field("event", &protocol::DatagramPayload::event));
};

}  // namespace corvane::codec
