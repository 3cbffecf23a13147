#pragma once
// Platform-neutral names of keyboard keys and mouse buttons. The variant
// order is part of the wire format: readers accept a variant by its index.
//
// A named key or button is written as its name; `Unknown` as the one-entry
// map {"Unknown": code}.

#include "model/codec/codec.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace corvane::protocol {

// The 105 named keys, in wire order.
// clang-format off
#define CORVANE_NAMED_KEYS(X)                                                                              \
    X(Alt) X(AltGr) X(Backspace) X(CapsLock) X(ControlLeft) X(ControlRight) X(Delete) X(DownArrow) X(End)   \
    X(Escape) X(F1) X(F10) X(F11) X(F12) X(F2) X(F3) X(F4) X(F5) X(F6) X(F7) X(F8) X(F9) X(Home)            \
    X(LeftArrow) X(MetaLeft) X(MetaRight) X(PageDown) X(PageUp) X(Return) X(RightArrow) X(ShiftLeft)        \
    X(ShiftRight) X(Space) X(Tab) X(UpArrow) X(PrintScreen) X(ScrollLock) X(Pause) X(NumLock) X(BackQuote)  \
    X(Num1) X(Num2) X(Num3) X(Num4) X(Num5) X(Num6) X(Num7) X(Num8) X(Num9) X(Num0) X(Minus) X(Equal)      \
    X(KeyQ) X(KeyW) X(KeyE) X(KeyR) X(KeyT) X(KeyY) X(KeyU) X(KeyI) X(KeyO) X(KeyP) X(LeftBracket)          \
    X(RightBracket) X(KeyA) X(KeyS) X(KeyD) X(KeyF) X(KeyG) X(KeyH) X(KeyJ) X(KeyK) X(KeyL) X(SemiColon)    \
    X(Quote) X(BackSlash) X(IntlBackslash) X(KeyZ) X(KeyX) X(KeyC) X(KeyV) X(KeyB) X(KeyN) X(KeyM)          \
    X(Comma) X(Dot) X(Slash) X(Insert) X(KpReturn) X(KpMinus) X(KpPlus) X(KpMultiply) X(KpDivide) X(Kp0)    \
    X(Kp1) X(Kp2) X(Kp3) X(Kp4) X(Kp5) X(Kp6) X(Kp7) X(Kp8) X(Kp9) X(KpDelete) X(Function)
// clang-format on

#define CORVANE_NAMED_BUTTONS(X) X(Left) X(Right) X(Middle)

#define CORVANE_VOCABULARY_ENUMERATOR(name) name,
#define CORVANE_VOCABULARY_NAME(name) #name,

// A variant number and, for `Unknown` only, a code; named values carry code 0
// so that plain equality compares what matters.
template <typename Name, typename CodeType>
class InputName {
public:
    using Code = CodeType;

    constexpr InputName(Name name = Name{}) : name_(name) {}
    static constexpr InputName unknown(Code code) {
        InputName v(Name::Unknown);
        v.code_ = code;
        return v;
    }
    [[nodiscard]] constexpr Name name() const { return name_; }
    [[nodiscard]] constexpr Code code() const { return code_; }
    [[nodiscard]] constexpr bool is_unknown() const { return name_ == Name::Unknown; }
    friend constexpr bool operator==(InputName, InputName) = default;

private:
    Name name_;
    Code code_ = 0;
};

enum class KeyName : std::uint8_t { CORVANE_NAMED_KEYS(CORVANE_VOCABULARY_ENUMERATOR) Unknown };
enum class ButtonName : std::uint8_t { CORVANE_NAMED_BUTTONS(CORVANE_VOCABULARY_ENUMERATOR) Unknown };

// `Unknown` carries the writing system's key code, a neutral media-key code
// (0x43560001 to 0x4356000E) or a raw system-defined key (0x4357xxxx).
using Key = InputName<KeyName, std::uint32_t>;
using Button = InputName<ButtonName, std::uint8_t>;

inline constexpr std::array<std::string_view, 106> kKeyNames = {CORVANE_NAMED_KEYS(CORVANE_VOCABULARY_NAME) "Unknown"};
inline constexpr std::array<std::string_view, 4> kButtonNames = {
    CORVANE_NAMED_BUTTONS(CORVANE_VOCABULARY_NAME) "Unknown"};

static_assert(kKeyNames[static_cast<std::size_t>(KeyName::Function)] == "Function");
static_assert(static_cast<std::size_t>(KeyName::Unknown) == 105);

#undef CORVANE_VOCABULARY_ENUMERATOR
#undef CORVANE_VOCABULARY_NAME
#undef CORVANE_NAMED_BUTTONS
#undef CORVANE_NAMED_KEYS

template <typename V>
struct VocabularyInfo;
template <>
struct VocabularyInfo<Key> {
    static constexpr std::string_view name = "Key";
    static constexpr const auto& names = kKeyNames;
};
template <>
struct VocabularyInfo<Button> {
    static constexpr std::string_view name = "Button";
    static constexpr const auto& names = kButtonNames;
};

// Unit variants by name or index, alone or as {identifier: nil};
// `Unknown` only as {identifier: code}.
template <typename V>
struct VocabularyCodec {
    using Info = VocabularyInfo<V>;
    using Name = decltype(V{}.name());
    static constexpr auto kUnknown = static_cast<std::size_t>(Name::Unknown);

    template <typename W>
    static void write(W& w, V v) {
        if (v.is_unknown()) {
            w.begin_map(1);
            w.key(Info::names[kUnknown]);
            w.uinteger(v.code());
            w.end_map();
        } else {
            w.string(Info::names[static_cast<std::size_t>(v.name())]);
        }
    }

    template <typename R>
    static Status read(R& r, V& out) {
        TRY_ASSIGN(codec::Kind k, r.peek());
        if (k == codec::Kind::Map) {
            TRY_ASSIGN(std::size_t index, codec::begin_variant_map(r, Info::names, Info::name));
            if (index == kUnknown) {
                typename V::Code code = 0;
                TRY_STATUS(codec::Codec<typename V::Code>::read(r, code));
                out = V::unknown(code);
            } else {
                TRY_STATUS(codec::read_unit_content(r));
                out = V(static_cast<Name>(index));
            }
            return codec::end_variant_map(r, Info::name);
        }
        if (k == codec::Kind::Str || k == codec::Kind::Bin || (R::kBinary && k == codec::Kind::Int)) {
            TRY_ASSIGN(std::size_t index, codec::read_variant_identifier(r, Info::names));
            if (index == kUnknown)
                return unexpected(r.error(codec::invalid_type("unit variant", "newtype variant").message()));
            out = V(static_cast<Name>(index));
            return {};
        }
        return unexpected(r.enum_kind_error());
    }
};

}  // namespace corvane::protocol

namespace corvane::codec {
template <>
struct Codec<protocol::Key> : protocol::VocabularyCodec<protocol::Key> {};
template <>
struct Codec<protocol::Button> : protocol::VocabularyCodec<protocol::Button> {};
}  // namespace corvane::codec
