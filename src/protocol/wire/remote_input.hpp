#pragma once
// One keyboard or pointer event forwarded to the controlled member.

#include "model/codec/codec.hpp"
#include "protocol/wire/vocabulary.hpp"

#include <cstdint>
#include <variant>

namespace corvane::protocol {

// Absolute position as fractions of the controlled desktop, 0 to 1 from the
// top left. Values are passed on unchecked; the applying side clamps.
struct PointerInput {
    double x = 0;
    double y = 0;
    friend bool operator==(const PointerInput&, const PointerInput&) = default;
};

struct ButtonInput {
    Button button;
    bool down = false;
    friend bool operator==(const ButtonInput&, const ButtonInput&) = default;
};

// Scroll amounts as the writing system reports them.
struct WheelInput {
    std::int64_t delta_x = 0;
    std::int64_t delta_y = 0;
    friend bool operator==(const WheelInput&, const WheelInput&) = default;
};

struct KeyInput {
    Key key;
    bool down = false;
    friend bool operator==(const KeyInput&, const KeyInput&) = default;
};

// Asks the controlled computer to start its own area screenshot.
struct ScreenshotSelection {
    static constexpr bool unit_variant = true;
    friend bool operator==(const ScreenshotSelection&, const ScreenshotSelection&) = default;
};

using RemoteInput = std::variant<PointerInput, ButtonInput, WheelInput, KeyInput, ScreenshotSelection>;

}  // namespace corvane::protocol

namespace corvane::codec {

template <>
struct RecordInfo<protocol::PointerInput> {
    static constexpr std::string_view name = "Pointer";
    static constexpr auto fields =
        std::make_tuple(field("x", &protocol::PointerInput::x), field("y", &protocol::PointerInput::y));
};

template <>
struct RecordInfo<protocol::ButtonInput> {
    static constexpr std::string_view name = "Button";
    static constexpr auto fields =
        std::make_tuple(field("button", &protocol::ButtonInput::button), field("down", &protocol::ButtonInput::down));
};

template <>
struct RecordInfo<protocol::WheelInput> {
    static constexpr std::string_view name = "Wheel";
    static constexpr auto fields = std::make_tuple(field("delta_x", &protocol::WheelInput::delta_x),
                                                   field("delta_y", &protocol::WheelInput::delta_y));
};

template <>
struct RecordInfo<protocol::KeyInput> {
    static constexpr std::string_view name = "Key";
    static constexpr auto fields =
        std::make_tuple(field("key", &protocol::KeyInput::key), field("down", &protocol::KeyInput::down));
};

template <>
struct VariantInfo<protocol::RemoteInput> {
    static constexpr std::string_view name = "RemoteInput";
    static constexpr std::array<std::string_view, 5> names = {"Pointer", "Button", "Wheel", "Key",
                                                              "ScreenshotSelection"};
};

}  // namespace corvane::codec
