#pragma once
// Small records for the group and layout tests.

#include "model/records.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace corvane::core::fixtures {

// A member with a real X25519 key derived from a private key filled with
// `seed`, and the device id of that key.
GroupMember member(std::uint8_t seed, std::string name = "Computer");

DisplayInfo display(std::int32_t offset_x, std::int32_t offset_y, bool primary = false);

// A node of one primary display on the cell (x, y).
LayoutNode one_cell(std::string device_id, double x, double y);

// A node on (x, y) with the given displays and the size they span.
LayoutNode node_with(std::string device_id, double x, double y, std::vector<DisplayInfo> displays);

}  // namespace corvane::core::fixtures

namespace corvane {
// Readable failure output: records as their JSON text.
void PrintTo(const GroupState& group, std::ostream* os);
void PrintTo(const LayoutNode& node, std::ostream* os);
void PrintTo(const GroupMember& member, std::ostream* os);
}  // namespace corvane
