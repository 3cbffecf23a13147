#pragma once
// The records the core shows to the user interface: the whole view state
// (AppSnapshot) and the payloads of the smaller events, each written as
// compact JSON with its keys in the order declared here.

#include "core/layout.hpp"
#include "model/codec/codec.hpp"
#include "model/records.hpp"
#include "model/settings.hpp"
#include "protocol/wire/video.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::core {

enum class CapabilityStatus { Ready, PermissionNeeded, Unavailable, Checking };
// How a member is reached; the core itself gives only Lan, Relay or Offline.
enum class ConnectionPath { Lan, DirectInternet, Relay, Offline };
enum class RelayConnectionStatus { Disabled, Connecting, Connected, Error };

// A computer seen on the local network.
struct NearbyDevice {
    std::string id;
    std::string name;
    Platform platform = Platform::Unknown;
    bool online = false;
    std::uint64_t last_seen_ms = 0;  // an age, not a time of day
    std::optional<std::uint32_t> latency_ms{};
    std::optional<std::string> group_id{};
    std::optional<std::string> group_name{};
    std::string public_key;
    std::vector<std::string> addresses{};  // "address:port", IPv6 without brackets
    friend bool operator==(const NearbyDevice&, const NearbyDevice&) = default;
};

// A group advertised by recently seen computers.
struct NearbyGroup {
    std::string id;
    std::string name;
    std::uint64_t online_members = 0;
    std::uint64_t total_members = 0;
    std::string representative_id;
    std::vector<std::string> member_names;
    friend bool operator==(const NearbyGroup&, const NearbyGroup&) = default;
};

// Where this computer's keyboard and pointer currently go.
struct InputRoute {
    std::string source_device_id;
    std::string target_device_id;
    std::string route_id;
    bool active = false;
    friend bool operator==(const InputRoute&, const InputRoute&) = default;
};

struct Capability {
    std::string id;
    std::string label;
    CapabilityStatus status = CapabilityStatus::Checking;
    std::string detail;
    friend bool operator==(const Capability&, const Capability&) = default;
};

// Member id to path, written as one JSON object.
struct PeerConnectionPaths {
    std::map<std::string, ConnectionPath> paths;
    friend bool operator==(const PeerConnectionPaths&, const PeerConnectionPaths&) = default;
};

struct RuntimeStatus {
    std::uint16_t listening_port = 0;
    bool discovery_active = false;
    std::vector<std::string> connected_peer_ids;
    std::vector<InputRoute> active_routes;
    std::optional<protocol::VideoLease> video_lease;
    std::optional<std::string> last_error;
    std::uint64_t input_events_sent = 0;
    std::uint64_t input_events_received = 0;
    std::uint64_t pointer_events_injected = 0;
    std::uint64_t video_frames_sent = 0;
    std::uint64_t video_frames_received = 0;
    std::optional<std::uint64_t> last_video_frame_at_ms;
    RelayConnectionStatus relay_status = RelayConnectionStatus::Disabled;
    std::optional<std::string> relay_error;
    PeerConnectionPaths peer_connection_paths;
    friend bool operator==(const RuntimeStatus&, const RuntimeStatus&) = default;
};

struct AppSnapshot {
    bool permissions_ready = false;
    DeviceIdentity device;
    std::optional<GroupState> group;
    std::vector<NearbyDevice> nearby_devices;
    std::vector<NearbyGroup> nearby_groups;
    std::vector<JoinRequest> pending_requests;
    AppSettings settings;
    std::vector<Capability> capabilities;
    RuntimeStatus runtime;
    bool needs_group_name = false;
    friend bool operator==(const AppSnapshot&, const AppSnapshot&) = default;
};

// Event payloads.

struct ClipboardPulsePayload {
    std::string origin_device_id;
    std::string origin_name;
    Direction direction = Direction::Left;
    std::vector<std::string> formats;  // MIME labels of the parts present
    friend bool operator==(const ClipboardPulsePayload&, const ClipboardPulsePayload&) = default;
};

struct ConnectionPulsePayload {
    std::string peer_device_id;
    std::string peer_name;
    Direction direction = Direction::Left;
    friend bool operator==(const ConnectionPulsePayload&, const ConnectionPulsePayload&) = default;
};

struct VideoFramePayload {
    std::string lease_id;
    std::string target_device_id;
    std::uint64_t frame_id = 0;
    std::uint64_t captured_at_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string jpeg_base64;  // standard base64 with padding
    friend bool operator==(const VideoFramePayload&, const VideoFramePayload&) = default;
};

struct CursorPayload {
    std::string lease_id;
    double x = 0;
    double y = 0;
    bool visible = false;
    friend bool operator==(const CursorPayload&, const CursorPayload&) = default;
};

// The argument of the group-settings command: each switch given or not.
struct GroupSettingsPatch {
    std::optional<bool> internet_fallback_enabled;
    std::optional<bool> internet_video_enabled;
    friend bool operator==(const GroupSettingsPatch&, const GroupSettingsPatch&) = default;
};

// Event names.
inline constexpr std::string_view kSnapshotEvent = "corvane://snapshot";
inline constexpr std::string_view kCursorEvent = "corvane://cursor";
inline constexpr std::string_view kVideoFrameEvent = "corvane://video-frame";
inline constexpr std::string_view kClipboardPulseEvent = "corvane://clipboard-pulse";
inline constexpr std::string_view kConnectionPulseEvent = "corvane://connection-pulse";

}  // namespace corvane::core

namespace corvane::codec {

template <>
struct EnumInfo<core::CapabilityStatus> {
    static constexpr std::string_view name = "CapabilityStatus";
    static constexpr std::array<std::string_view, 4> names = {"ready", "permission-needed", "unavailable", "checking"};
};

template <>
struct EnumInfo<core::ConnectionPath> {
    static constexpr std::string_view name = "ConnectionPath";
    static constexpr std::array<std::string_view, 4> names = {"lan", "direct-internet", "relay", "offline"};
};

template <>
struct EnumInfo<core::RelayConnectionStatus> {
    static constexpr std::string_view name = "RelayConnectionStatus";
    static constexpr std::array<std::string_view, 4> names = {"disabled", "connecting", "connected", "error"};
};

template <>
struct RecordInfo<core::NearbyDevice> {
    using D = core::NearbyDevice;
    static constexpr std::string_view name = "NearbyDevice";
    static constexpr auto fields = std::make_tuple(
        field("id", &D::id), field("name", &D::name), field("platform", &D::platform), field("online", &D::online),
        field("lastSeenMs", &D::last_seen_ms), optional_field("latencyMs", &D::latency_ms),
        optional_field("groupId", &D::group_id), optional_field("groupName", &D::group_name),
        field("publicKey", &D::public_key), field("addresses", &D::addresses));
};

template <>
struct RecordInfo<core::NearbyGroup> {
    using G = core::NearbyGroup;
    static constexpr std::string_view name = "NearbyGroup";
    static constexpr auto fields =
        std::make_tuple(field("id", &G::id), field("name", &G::name), field("onlineMembers", &G::online_members),
                        field("totalMembers", &G::total_members), field("representativeId", &G::representative_id),
                        field("memberNames", &G::member_names));
};

template <>
struct RecordInfo<core::InputRoute> {
    using R = core::InputRoute;
    static constexpr std::string_view name = "InputRoute";
    static constexpr auto fields =
        std::make_tuple(field("sourceDeviceId", &R::source_device_id), field("targetDeviceId", &R::target_device_id),
                        field("routeId", &R::route_id), field("active", &R::active));
};

template <>
struct RecordInfo<core::Capability> {
    using C = core::Capability;
    static constexpr std::string_view name = "Capability";
    static constexpr auto fields = std::make_tuple(field("id", &C::id), field("label", &C::label),
                                                   field("status", &C::status), field("detail", &C::detail));
};

// Written as an object keyed by member id; never read.
template <>
struct Codec<core::PeerConnectionPaths> {
    template <typename W>
    static void write(W& w, const core::PeerConnectionPaths& v) {
        w.begin_map(v.paths.size());
        for (const auto& [id, path] : v.paths) {
            w.key(id);
            Codec<core::ConnectionPath>::write(w, path);
        }
        w.end_map();
    }
    template <typename R>
    static Status read(R& r, core::PeerConnectionPaths&) {
        return unexpected(type_error(r, "nothing: connection paths are only written"));
    }
};

template <>
struct RecordInfo<core::RuntimeStatus> {
    using S = core::RuntimeStatus;
    static constexpr std::string_view name = "RuntimeStatus";
    static constexpr auto fields = std::make_tuple(
        field("listeningPort", &S::listening_port), field("discoveryActive", &S::discovery_active),
        field("connectedPeerIds", &S::connected_peer_ids), field("activeRoutes", &S::active_routes),
        optional_field("videoLease", &S::video_lease), optional_field("lastError", &S::last_error),
        field("inputEventsSent", &S::input_events_sent), field("inputEventsReceived", &S::input_events_received),
        field("pointerEventsInjected", &S::pointer_events_injected), field("videoFramesSent", &S::video_frames_sent),
        field("videoFramesReceived", &S::video_frames_received),
        optional_field("lastVideoFrameAtMs", &S::last_video_frame_at_ms), field("relayStatus", &S::relay_status),
        optional_field("relayError", &S::relay_error), field("peerConnectionPaths", &S::peer_connection_paths));
};

template <>
struct RecordInfo<core::AppSnapshot> {
    using A = core::AppSnapshot;
    static constexpr std::string_view name = "AppSnapshot";
    static constexpr auto fields =
        std::make_tuple(field("permissionsReady", &A::permissions_ready), field("device", &A::device),
                        optional_field("group", &A::group), field("nearbyDevices", &A::nearby_devices),
                        field("nearbyGroups", &A::nearby_groups), field("pendingRequests", &A::pending_requests),
                        field("settings", &A::settings), field("capabilities", &A::capabilities),
                        field("runtime", &A::runtime), field("needsGroupName", &A::needs_group_name));
};

template <>
struct RecordInfo<core::ClipboardPulsePayload> {
    using P = core::ClipboardPulsePayload;
    static constexpr std::string_view name = "ClipboardPulsePayload";
    static constexpr auto fields =
        std::make_tuple(field("originDeviceId", &P::origin_device_id), field("originName", &P::origin_name),
                        field("direction", &P::direction), field("formats", &P::formats));
};

template <>
struct RecordInfo<core::ConnectionPulsePayload> {
    using P = core::ConnectionPulsePayload;
    static constexpr std::string_view name = "ConnectionPulsePayload";
    static constexpr auto fields = std::make_tuple(field("peerDeviceId", &P::peer_device_id),
                                                   field("peerName", &P::peer_name), field("direction", &P::direction));
};

template <>
struct RecordInfo<core::VideoFramePayload> {
    using P = core::VideoFramePayload;
    static constexpr std::string_view name = "VideoFramePayload";
    static constexpr auto fields =
        std::make_tuple(field("leaseId", &P::lease_id), field("targetDeviceId", &P::target_device_id),
                        field("frameId", &P::frame_id), field("capturedAtMs", &P::captured_at_ms),
                        field("width", &P::width), field("height", &P::height), field("jpegBase64", &P::jpeg_base64));
};

template <>
struct RecordInfo<core::CursorPayload> {
    using P = core::CursorPayload;
    static constexpr std::string_view name = "CursorPayload";
    static constexpr auto fields = std::make_tuple(field("leaseId", &P::lease_id), field("x", &P::x), field("y", &P::y),
                                                   field("visible", &P::visible));
};

// Read from the command's JSON only. A key other than these two must be
// refused (the group-settings command's reader does that).
template <>
struct RecordInfo<core::GroupSettingsPatch> {
    using P = core::GroupSettingsPatch;
    static constexpr std::string_view name = "GroupSettingsPatch";
    static constexpr auto fields =
        std::make_tuple(optional_field("internetFallbackEnabled", &P::internet_fallback_enabled),
                        optional_field("internetVideoEnabled", &P::internet_video_enabled));
};

}  // namespace corvane::codec
