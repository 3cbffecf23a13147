#pragma once
// The records that describe a computer, its group and the group's layout,
// with their field declarations for the codecs.

#include "base/encoding.hpp"
#include "model/codec/codec.hpp"
#include "model/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

enum class Platform { Windows, Macos, Linux, Unknown };

// The platform of the computer this program runs on.
constexpr Platform this_platform() {
#if defined(__APPLE__)
    return Platform::Macos;
#elif defined(_WIN32)
    return Platform::Windows;
#else
    return Platform::Linux;
#endif
}

struct DeviceIdentity {
    std::string id;
    std::string name;
    Platform platform = Platform::Macos;
    std::string public_key;
    friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

struct GroupMember {
    std::string id;
    std::string name;
    Platform platform = Platform::Macos;
    std::string public_key;
    bool online = false;
    bool paused = false;
    std::optional<std::uint64_t> last_seen_ms;
    friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

struct GroupInternetPolicy {
    bool fallback_enabled = false;
    bool video_enabled = false;
    std::uint64_t updated_at_ms = 0;
    std::string updated_by;
    friend bool operator==(const GroupInternetPolicy&, const GroupInternetPolicy&) = default;
};

struct RemovedMember {
    std::string public_key;
    std::uint64_t removed_at_ms = 0;
    friend bool operator==(const RemovedMember&, const RemovedMember&) = default;
};

struct DisplayInfo {
    std::string id;
    std::string name;
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    // The top-left corner in the computer's own desktop pixels, where it
    // tells it: the grid steps above lose how monitors of different sizes
    // line up and the gaps between them.
    std::optional<std::int32_t> pixel_x = std::nullopt;
    std::optional<std::int32_t> pixel_y = std::nullopt;
    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// The display a computer reports when it cannot enumerate any.
DisplayInfo default_display();

struct LayoutNode {
    std::string device_id;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    std::vector<DisplayInfo> displays;
    friend bool operator==(const LayoutNode&, const LayoutNode&) = default;
};

inline constexpr std::uint64_t kMaxRevision = (std::uint64_t{1} << 53) - 1;

struct GroupState {
    std::string id;
    std::string name;
    std::uint64_t revision = 0;
    std::vector<GroupMember> members;
    std::vector<LayoutNode> layout;
    std::optional<GroupInternetPolicy> internet;
    std::vector<RemovedMember> removed;
    friend bool operator==(const GroupState&, const GroupState&) = default;
};

// revision + 1, saturating, and never above 2^53 - 1.
std::uint64_t raised_revision(std::uint64_t revision);

struct GroupPackage {
    GroupState group;
    Bytes secret;
    friend bool operator==(const GroupPackage&, const GroupPackage&) = default;
};

struct JoinRequest {
    std::string id;
    DeviceIdentity from_device;
    std::optional<std::string> requested_group_id;
    std::optional<std::string> requested_group_name;
    UtcTime received_at;
    UtcTime expires_at;
    friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};

namespace codec {

template <>
struct EnumInfo<Platform> {
    static constexpr std::string_view name = "Platform";
    static constexpr std::array<std::string_view, 4> names = {"windows", "macos", "linux", "unknown"};
};

template <>
struct RecordInfo<DeviceIdentity> {
    static constexpr std::string_view name = "DeviceIdentity";
    static constexpr auto fields =
        std::make_tuple(field("id", &DeviceIdentity::id), field("name", &DeviceIdentity::name),
                        field("platform", &DeviceIdentity::platform), field("publicKey", &DeviceIdentity::public_key));
};

template <>
struct RecordInfo<GroupMember> {
    static constexpr std::string_view name = "GroupMember";
    static constexpr auto fields = std::make_tuple(
        field("id", &GroupMember::id), field("name", &GroupMember::name), field("platform", &GroupMember::platform),
        field("publicKey", &GroupMember::public_key), field("online", &GroupMember::online),
        default_field("paused", &GroupMember::paused), optional_field("lastSeenMs", &GroupMember::last_seen_ms));
};

template <>
struct RecordInfo<GroupInternetPolicy> {
    static constexpr std::string_view name = "GroupInternetPolicy";
    static constexpr auto fields = std::make_tuple(field("fallbackEnabled", &GroupInternetPolicy::fallback_enabled),
                                                   field("videoEnabled", &GroupInternetPolicy::video_enabled),
                                                   field("updatedAtMs", &GroupInternetPolicy::updated_at_ms),
                                                   field("updatedBy", &GroupInternetPolicy::updated_by));
};

template <>
struct RecordInfo<RemovedMember> {
    static constexpr std::string_view name = "RemovedMember";
    static constexpr auto fields = std::make_tuple(field("publicKey", &RemovedMember::public_key),
                                                   field("removedAtMs", &RemovedMember::removed_at_ms));
};

template <>
struct RecordInfo<DisplayInfo> {
    static constexpr std::string_view name = "DisplayInfo";
    static constexpr auto fields = std::make_tuple(
        field("id", &DisplayInfo::id), field("name", &DisplayInfo::name), field("offsetX", &DisplayInfo::offset_x),
        field("offsetY", &DisplayInfo::offset_y), field("width", &DisplayInfo::width),
        field("height", &DisplayInfo::height), field("primary", &DisplayInfo::primary),
        default_field("pixelX", &DisplayInfo::pixel_x, &value_initialize<std::optional<std::int32_t>>, Omit::IfNone),
        default_field("pixelY", &DisplayInfo::pixel_y, &value_initialize<std::optional<std::int32_t>>, Omit::IfNone));
};

template <>
struct RecordInfo<LayoutNode> {
    static constexpr std::string_view name = "LayoutNode";
    static constexpr auto fields =
        std::make_tuple(field("deviceId", &LayoutNode::device_id), field("x", &LayoutNode::x),
                        field("y", &LayoutNode::y), field("width", &LayoutNode::width),
                        field("height", &LayoutNode::height), default_field("displays", &LayoutNode::displays));
};

template <>
struct RecordInfo<GroupState> {
    static constexpr std::string_view name = "GroupState";
    static constexpr auto fields = std::make_tuple(
        field("id", &GroupState::id), field("name", &GroupState::name), field("revision", &GroupState::revision),
        field("members", &GroupState::members), field("layout", &GroupState::layout),
        default_field("internet", &GroupState::internet, &value_initialize<std::optional<GroupInternetPolicy>>,
                      Omit::IfNone),
        default_field("removed", &GroupState::removed, &value_initialize<std::vector<RemovedMember>>, Omit::IfEmpty));
};

template <>
struct RecordInfo<GroupPackage> {
    static constexpr std::string_view name = "GroupPackage";
    static constexpr auto fields =
        std::make_tuple(field("group", &GroupPackage::group), field("secret", &GroupPackage::secret));
};

template <>
struct RecordInfo<JoinRequest> {
    static constexpr std::string_view name = "JoinRequest";
    static constexpr auto fields =
        std::make_tuple(field("id", &JoinRequest::id), field("fromDevice", &JoinRequest::from_device),
                        optional_field("requestedGroupId", &JoinRequest::requested_group_id),
                        optional_field("requestedGroupName", &JoinRequest::requested_group_name),
                        field("receivedAt", &JoinRequest::received_at), field("expiresAt", &JoinRequest::expires_at));
};

}  // namespace codec
}  // namespace corvane
