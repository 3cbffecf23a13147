#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace corvane {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
// The digest of the parts one after another, without joining them.
std::array<std::uint8_t, 32> sha256(std::span<const std::span<const std::uint8_t>> parts);

// Overwrites memory so that secrets do not linger after use.
void secure_wipe(void* data, std::size_t size);

}  // namespace corvane
