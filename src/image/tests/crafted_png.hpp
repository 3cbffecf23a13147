#pragma once
// For tests: PNGs of one flat colour at any size, depth and colour type,
// written with zlib a row at a time (a 1-bit 8192x8192 one is 8 KB and is
// never held as pixels), and the resident memory a piece of work takes at
// its peak.

#include "base/encoding.hpp"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace corvane::image::testing {

struct Flat {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint8_t bit_depth = 8;
    std::uint8_t colour_type = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    bool interlaced = false;
};

inline Bytes flat_png(const Flat& f) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto u32 = [](Bytes& b, std::uint32_t v) {
        for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto chunk = [&](const char* name, const Bytes& data) {
        u32(out, static_cast<std::uint32_t>(data.size()));
        const std::size_t at = out.size();
        out.insert(out.end(), name, name + 4);
        out.insert(out.end(), data.begin(), data.end());
        u32(out, static_cast<std::uint32_t>(crc32(0, out.data() + at, static_cast<uInt>(out.size() - at))));
    };
    Bytes header;
    u32(header, f.width);
    u32(header, f.height);
    header.insert(header.end(), {f.bit_depth, f.colour_type, 0, 0, static_cast<std::uint8_t>(f.interlaced ? 1 : 0)});
    chunk("IHDR", header);
    if (f.colour_type == 3) chunk("PLTE", Bytes{0, 0, 0});
    const unsigned channels = f.colour_type == 2 ? 3 : f.colour_type == 4 ? 2 : f.colour_type == 6 ? 4 : 1;
    // The rows of every pass (one pass without interlacing), each a filter
    // byte and zeros, deflated as they go.
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    Bytes idat;
    std::array<std::uint8_t, 1 << 16> buffer{};
    auto feed = [&](const Bytes& row, int flush) {
        z.next_in = const_cast<Bytef*>(row.data());
        z.avail_in = static_cast<uInt>(row.size());
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            idat.insert(idat.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
        } while (z.avail_out == 0);
    };
    struct Pass {
        std::uint32_t x0, y0, dx, dy;
    };
    const std::vector<Pass> passes =
        f.interlaced ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                     : std::vector<Pass>{{0, 0, 1, 1}};
    for (const auto& p : passes) {
        const std::uint32_t w = f.width > p.x0 ? (f.width - p.x0 + p.dx - 1) / p.dx : 0;
        const std::uint32_t h = f.height > p.y0 ? (f.height - p.y0 + p.dy - 1) / p.dy : 0;
        if (w == 0 || h == 0) continue;
        const Bytes row(1 + (std::uint64_t{w} * channels * f.bit_depth + 7) / 8, 0);
        for (std::uint32_t y = 0; y < h; ++y) feed(row, Z_NO_FLUSH);
    }
    feed({}, Z_FINISH);
    deflateEnd(&z);
    chunk("IDAT", idat);
    chunk("IEND", {});
    return out;
}

// A copy of a PNG whose header claims another size (its checksum fixed up):
// the rows it holds are the ones it had.
inline Bytes claiming_size(Bytes png, std::uint32_t width, std::uint32_t height) {
    // Signature (8), length (4), "IHDR" (4), then width and height.
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    const uLong crc = crc32(0, png.data() + 12, 17);
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return png;
}

// This process's resident memory now ("VmRSS:") or at its peak ("VmHWM:"), in MB.
inline double resident_mb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024;
    return 0;
}

// How far above what the process held before `work` its memory rose while
// `work` ran: the kernel's peak, reset right before.
inline double peak_growth_mb(const std::function<void()>& work) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = resident_mb("VmRSS:");
    work();
    return resident_mb("VmHWM:") - before;
}

}  // namespace corvane::image::testing
