#pragma once
// The remote-view lease and the messages that set up and carry a remote view.

#include "base/encoding.hpp"
#include "model/codec/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::protocol {

// The coordinator's permission for the viewer to watch the target. Keys are
// camel case, unlike the message kinds that carry lease ids.
struct VideoLease {
    std::string id;
    std::string viewer_device_id;
    std::string target_device_id;
    std::string target_name;
    bool active = false;
    bool fullscreen = false;
    double fps = 0;
    std::optional<std::uint32_t> latency_ms;
    friend bool operator==(const VideoLease&, const VideoLease&) = default;
};

// Updates the viewer's frame rate and delay for a frame accepted at wall time
// `now_ms` (0 before the epoch); `previous_frame_at_ms` is when the frame
// before it was accepted, none for the first.
void note_accepted_frame(VideoLease& lease, std::uint64_t captured_at_ms, std::uint64_t now_ms,
                         std::optional<std::uint64_t> previous_frame_at_ms);

struct LeaseProposal {
    std::string proposal_id;
    std::string viewer_device_id;
    std::string target_device_id;
    std::uint64_t started_at_ms = 0;
    friend bool operator==(const LeaseProposal&, const LeaseProposal&) = default;
};

struct LeaseRevoked {
    std::string lease_id;
    std::string reason;
    friend bool operator==(const LeaseRevoked&, const LeaseRevoked&) = default;
};

struct VideoStreamRequest {
    std::string lease_id;
    std::string target_device_id;
    friend bool operator==(const VideoStreamRequest&, const VideoStreamRequest&) = default;
};

struct VideoPathProbe {
    std::string probe_id;
    friend bool operator==(const VideoPathProbe&, const VideoPathProbe&) = default;
};

struct VideoPathReady {
    std::string probe_id;
    friend bool operator==(const VideoPathReady&, const VideoPathReady&) = default;
};

struct VideoStreamStart {
    std::string lease_id;
    std::string target_device_id;
    friend bool operator==(const VideoStreamStart&, const VideoStreamStart&) = default;
};

struct VideoFrame {
    std::string lease_id;
    std::string target_device_id;
    std::uint64_t frame_id = 0;  // from 1 on each stream
    std::uint64_t captured_at_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes jpeg;
    friend bool operator==(const VideoFrame&, const VideoFrame&) = default;
};

}  // namespace corvane::protocol

namespace corvane::codec {

template <>
struct RecordInfo<protocol::VideoLease> {
    using L = protocol::VideoLease;
    static constexpr std::string_view name = "VideoLease";
    static constexpr auto fields =
        std::make_tuple(field("id", &L::id), field("viewerDeviceId", &L::viewer_device_id),
                        field("targetDeviceId", &L::target_device_id), field("targetName", &L::target_name),
                        field("active", &L::active), field("fullscreen", &L::fullscreen), field("fps", &L::fps),
                        optional_field("latencyMs", &L::latency_ms));
};

template <>
struct RecordInfo<protocol::LeaseProposal> {
    using P = protocol::LeaseProposal;
    static constexpr std::string_view name = "LeaseProposal";
    static constexpr auto fields =
        std::make_tuple(field("proposal_id", &P::proposal_id), field("viewer_device_id", &P::viewer_device_id),
                        field("target_device_id", &P::target_device_id), field("started_at_ms", &P::started_at_ms));
};

template <>
struct RecordInfo<protocol::LeaseRevoked> {
    static constexpr std::string_view name = "LeaseRevoked";
    static constexpr auto fields = std::make_tuple(field("lease_id", &protocol::LeaseRevoked::lease_id),
                                                   field("reason", &protocol::LeaseRevoked::reason));
};

template <>
struct RecordInfo<protocol::VideoStreamRequest> {
    static constexpr std::string_view name = "VideoStreamRequest";
    static constexpr auto fields =
        std::make_tuple(field("lease_id", &protocol::VideoStreamRequest::lease_id),
                        field("target_device_id", &protocol::VideoStreamRequest::target_device_id));
};

template <>
struct RecordInfo<protocol::VideoPathProbe> {
    static constexpr std::string_view name = "VideoPathProbe";
    static constexpr auto fields = std::make_tuple(field("probe_id", &protocol::VideoPathProbe::probe_id));
};

template <>
struct RecordInfo<protocol::VideoPathReady> {
    static constexpr std::string_view name = "VideoPathReady";
    static constexpr auto fields = std::make_tuple(field("probe_id", &protocol::VideoPathReady::probe_id));
};

template <>
struct RecordInfo<protocol::VideoStreamStart> {
    static constexpr std::string_view name = "VideoStreamStart";
    static constexpr auto fields =
        std::make_tuple(field("lease_id", &protocol::VideoStreamStart::lease_id),
                        field("target_device_id", &protocol::VideoStreamStart::target_device_id));
};

template <>
struct RecordInfo<protocol::VideoFrame> {
    using F = protocol::VideoFrame;
    static constexpr std::string_view name = "VideoFrame";
    static constexpr auto fields =
        std::make_tuple(field("lease_id", &F::lease_id), field("target_device_id", &F::target_device_id),
                        field("frame_id", &F::frame_id), field("captured_at_ms", &F::captured_at_ms),
                        field("width", &F::width), field("height", &F::height), field("jpeg", &F::jpeg));
};

}  // namespace corvane::codec
