// Chunk reassembly under a fixed-key receiving cipher state. The input is a
// script of frames: most are sealed by the matching sender so that they pass
// decryption and reach the reassembler (with any flag byte and any length up
// to a full chunk), others are raw bytes or TCP length prefixes. Memory must
// stay bounded by the message limit whatever the script.

#include "protocol/chunks.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

using namespace corvane;
using namespace corvane::protocol;

namespace {

struct Script {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool done() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::size_t u16() { return byte() | (std::size_t{byte()} << 8); }
};

struct Channel {
    noise::TransportState sender;
    noise::TransportState receiver;
    ChunkReassembler chunks;
};

std::optional<Channel> fresh() {
    Key32 a{}, b{};
    a.fill(0x3c);
    b.fill(0xc3);
    return Channel{noise::TransportState::from_keys(a, b), noise::TransportState::from_keys(b, a), ChunkReassembler{}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script{data, size};
    auto channel = fresh();
    Bytes frame;
    while (!script.done()) {
        const std::uint8_t op = script.byte();
        bool failed = false;
        switch (op % 4) {
            case 0:
            case 1: {  // a sealed chunk: flag byte, then data taken from the script, zero-padded
                const std::uint8_t flag = op % 4 == 0 ? kFinalChunk : script.byte();
                const std::size_t length = script.u16() % (kChunkDataSize + 1);
                Bytes plain(1 + length);
                plain[0] = flag;
                for (std::size_t i = 0; i < length && i < 64 && !script.done(); ++i) plain[1 + i] = script.byte();
                frame.resize(plain.size() + noise::kTagSize);
                auto sealed = channel->sender.write_message(plain, frame);
                if (!sealed) return 0;
                frame.resize(*sealed);
                if (script.byte() == 0xff && !frame.empty()) frame[script.u16() % frame.size()] ^= 0x01;
                failed = !channel->chunks.open(channel->receiver, frame);
                break;
            }
            case 2: {  // raw bytes as a frame
                const std::size_t length = script.u16() % 80;
                frame.assign(length, 0);
                for (auto& b : frame) b = script.byte();
                failed = !channel->chunks.open(channel->receiver, frame);
                break;
            }
            case 3: {  // a TCP length prefix, then the end of the stream
                FrameHeader header{script.byte(), script.byte(), script.byte(), script.byte()};
                auto length = decode_frame_length(header);
                if (length && *length > kMaxFrameReadSize) __builtin_trap();
                failed = !channel->chunks.finish();
                channel = fresh();
                break;
            }
        }
        // A failed receive leaves the channel useless: start a new one.
        if (failed) channel = fresh();
    }
    return 0;
}
