#pragma once
// MessagePack of a value that is let go as it is written: a large copy's.

#include "model/codec/codec.hpp"

#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvane::codec {

// Writes what MsgpackWriter writes; the large parts (a copied text, an
// image) a step at a time, each step's pages handed back to the system
// before the next one is written, so that the message takes the part's place
// as it grows and the two are never held whole at once. The parts read as
// zeros after: only for a value that is not read again.
class ReleasingMsgpackWriter : public MsgpackWriter {
public:
    explicit ReleasingMsgpackWriter(Bytes& out) : MsgpackWriter(out), out_(out) {}

    void string(std::string_view s);
    void byte_array(std::span<const std::uint8_t> bytes);

private:
    Bytes& out_;
};

// The MessagePack form of a value given up to it (see ReleasingMsgpackWriter);
// fails only when memory runs out.
template <typename T>
    requires(!std::is_lvalue_reference_v<T>)
Result<Bytes> to_msgpack_releasing(T&& value) {
    Bytes out;
    try {
        ReleasingMsgpackWriter w(out);
        Codec<T>::write(w, std::as_const(value));
        return out;
    } catch (const std::bad_alloc&) {
        return fail("out of memory while encoding MessagePack");
    } catch (const std::length_error&) {
        return fail("out of memory while encoding MessagePack");
    }
}

}  // namespace corvane::codec
