#include "discovery/advert.hpp"

#include "base/text.hpp"
#include "core/group.hpp"

#include <fmt/format.h>

namespace corvane::discovery {

namespace {

std::string_view prefix(std::string_view text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

// Length in bytes of the longest prefix of at most `limit` bytes that ends on
// a UTF-8 character boundary.
std::size_t utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string advertised_name(std::string_view name) {
    return std::string(first_characters(name, core::group::kMaxNameChars));
}

std::optional<AdvertisedGroup> advertised_group(const std::optional<GroupState>& group) {
    if (!group) return std::nullopt;
    return AdvertisedGroup{group->id.substr(0, kMaxAdvertisedGroupId), advertised_name(group->name),
                           group->members.size()};
}

std::string instance_name(std::string_view name, std::string_view id) {
    auto suffix = fmt::format(" ({})", prefix(id, 8));
    std::size_t room = suffix.size() >= kMaxLabelBytes ? 0 : kMaxLabelBytes - suffix.size();
    return std::string(name.substr(0, utf8_prefix(name, room))) + suffix;
}

std::string host_label(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        if (ascii_alnum(c)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        out += '-';
        // One "-" per character, whatever its length in UTF-8.
        ++i;
        while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
    }
    auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string host_name(std::string_view name, std::string_view id) {
    auto tail = fmt::format("-{}", prefix(id, 6));
    auto label = host_label(name);
    // The label is ASCII, so any cut is a character boundary.
    if (label.size() + tail.size() > kMaxLabelBytes) label.resize(kMaxLabelBytes - tail.size());
    return fmt::format("{}{}.{}", label, tail, kDomain);
}

Advertisement advertisement(const DeviceIdentity& identity, std::uint16_t tcp_port, std::uint16_t udp_port,
                            const std::optional<AdvertisedGroup>& group, bool paused) {
    Advertisement ad;
    const std::string name = advertised_name(identity.name);
    ad.instance = instance_name(name, identity.id);
    ad.host_name = host_name(name, identity.id);
    ad.port = tcp_port;
    ad.txt = {
        {"v", "1"},
        {"id", identity.id},
        {"name", name},
        {"platform", std::string(codec::EnumInfo<Platform>::names[static_cast<std::size_t>(identity.platform)])},
        {"pk", identity.public_key},
        {"udp", std::to_string(udp_port)},
        {"group_id", group ? group->id : std::string()},
        {"group_name", group ? group->name : std::string()},
        {"group_count", std::to_string(group ? group->member_count : 0)},
        {"paused", paused ? "1" : "0"},
    };
    return ad;
}

std::string full_service_name(std::string_view instance) {
    std::string out;
    for (char c : instance) {
        if (c == '.' || c == '\\') out += '\\';
        out += c;
    }
    return fmt::format("{}.{}.{}.", out, kServiceType, kDomain);
}

}  // namespace corvane::discovery
