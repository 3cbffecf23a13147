#include "input/routing/receive.hpp"

#include "input/routing/keys.hpp"

namespace corvane::input::routing {

namespace {

// Whole notches of `points` plus the carried remainder; the rest is carried.
std::int64_t notches(std::int64_t points, std::int64_t& carry) {
    // Both stay within ±(2^63 / 2): no sum below can overflow.
    constexpr std::int64_t kLimit = INT64_MAX / 2;
    if (points > kLimit) points = kLimit;
    if (points < -kLimit) points = -kLimit;
    std::int64_t total = carry + points;
    carry = total % kMacosPointsPerNotch;
    return total / kMacosPointsPerNotch;
}

}  // namespace

std::optional<protocol::RemoteInput> adapt_for_linux_receiver(protocol::RemoteInput event,
                                                              std::optional<Platform> sender,
                                                              WheelRemainder& remainder) {
    if (auto* wheel = std::get_if<protocol::WheelInput>(&event)) {
        if (sender != Platform::Macos) return event;
        wheel->delta_x = notches(wheel->delta_x, remainder.x);
        wheel->delta_y = notches(wheel->delta_y, remainder.y);
        if (wheel->delta_x == 0 && wheel->delta_y == 0) return std::nullopt;
        return event;
    }
    auto* key = std::get_if<protocol::KeyInput>(&event);
    if (!key || !key->key.is_unknown()) return event;
    // The lock state is a Linux computer's word to a Linux member alone
    // (from any other sender the same code would be a key of its platform),
    // and no other member is sent it. A receiver that does not know it
    // passes it on below as a Linux member's raw code; its injection finds
    // no X keycode for it and posts nothing.
    if (lock_state_of(key->key)) return sender == Platform::Linux ? std::optional(event) : std::nullopt;
    if (sender == Platform::Windows) key->key = translate_key_for_target(Platform::Windows, std::nullopt, key->key);
    if (is_neutral_media(key->key)) return event;
    // Raw system-defined codes act on macOS only; other raw codes only on
    // the platform that wrote them.
    if (is_system_defined(key->key)) return std::nullopt;
    if (sender && *sender != Platform::Linux) return std::nullopt;
    return event;
}

}  // namespace corvane::input::routing
