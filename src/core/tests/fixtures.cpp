#include "core/tests/fixtures.hpp"

#include "model/codec/codec.hpp"
#include "protocol/keys.hpp"

#include <algorithm>

namespace corvane::core::fixtures {

GroupMember member(std::uint8_t seed, std::string name) {
    protocol::Key32 secret{};
    secret.fill(seed);
    auto key = protocol::public_key_of(secret).value();
    return GroupMember{
        protocol::device_id_of_key(key), std::move(name), Platform::Macos, protocol::encode_key(key), true, false, 0};
}

DisplayInfo display(std::int32_t offset_x, std::int32_t offset_y, bool primary) {
    return DisplayInfo{
        std::to_string(offset_x) + "," + std::to_string(offset_y), "Display", offset_x, offset_y, 1920, 1080, primary};
}

LayoutNode one_cell(std::string device_id, double x, double y) {
    return LayoutNode{std::move(device_id), x, y, 1, 1, {default_display()}};
}

LayoutNode node_with(std::string device_id, double x, double y, std::vector<DisplayInfo> displays) {
    auto [min_x, max_x] =
        std::minmax_element(displays.begin(), displays.end(), [](auto& a, auto& b) { return a.offset_x < b.offset_x; });
    auto [min_y, max_y] =
        std::minmax_element(displays.begin(), displays.end(), [](auto& a, auto& b) { return a.offset_y < b.offset_y; });
    double width = max_x->offset_x - min_x->offset_x + 1;
    double height = max_y->offset_y - min_y->offset_y + 1;
    return LayoutNode{std::move(device_id), x, y, width, height, std::move(displays)};
}

}  // namespace corvane::core::fixtures

namespace corvane {
void PrintTo(const GroupState& group, std::ostream* os) { *os << codec::to_json(group); }
void PrintTo(const LayoutNode& node, std::ostream* os) { *os << codec::to_json(node); }
void PrintTo(const GroupMember& member, std::ostream* os) { *os << codec::to_json(member); }
}  // namespace corvane
