#pragma once
// What this computer's mDNS advertisement says: the instance and host names
// and the ten TXT entries. Pure functions of the identity, ports, group and
// pause flag; publishing them is the responder's business.

#include "model/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::discovery {

// The service type as DNS-SD names it, without the domain.
inline constexpr std::string_view kServiceType = "_corvane._tcp";
inline constexpr std::string_view kDomain = "local";
// A DNS label holds at most this many bytes.
inline constexpr std::size_t kMaxLabelBytes = 63;

// A group id is a UUID (36 characters); an advertised one has at most this many bytes.
inline constexpr std::size_t kMaxAdvertisedGroupId = 64;

// A name as the advertisement and the beacon carry it: its first 48
// characters, so that whatever name the state holds, a beacon fits its
// datagram and each TXT entry its 255 bytes.
std::string advertised_name(std::string_view name);

// The group as the advertisement and the beacon carry it: its name as
// advertised_name gives it, its id cut to 64 bytes.
struct AdvertisedGroup {
    std::string id;
    std::string name;
    std::uint64_t member_count = 0;
};
std::optional<AdvertisedGroup> advertised_group(const std::optional<GroupState>& group);

using TxtEntries = std::vector<std::pair<std::string, std::string>>;

struct Advertisement {
    std::string instance;   // "Studio (3f2a9c01)"
    std::string host_name;  // "Studio-3f2a9c.local"
    std::uint16_t port = 0;
    TxtEntries txt;  // in the order "v", "id", "name", ... "paused"
    friend bool operator==(const Advertisement&, const Advertisement&) = default;
};

// The computer name, " (", the first 8 characters of the id, ")". A name
// that would make the label longer than 63 bytes is cut on a character
// boundary, so that a long non-ASCII name still gives a valid label.
std::string instance_name(std::string_view name, std::string_view id);

// ASCII letters and digits kept, every other character one "-", then the
// "-" at both ends removed.
std::string host_label(std::string_view name);

// host_label, "-", the first 6 characters of the id, ".local".
std::string host_name(std::string_view name, std::string_view id);

// The computer's name as advertised_name gives it.
Advertisement advertisement(const DeviceIdentity& identity, std::uint16_t tcp_port, std::uint16_t udp_port,
                            const std::optional<AdvertisedGroup>& group, bool paused);

// The full DNS-SD name of an instance: "<instance>._corvane._tcp.local."
// with dots and backslashes in the instance escaped.
std::string full_service_name(std::string_view instance);

}  // namespace corvane::discovery
