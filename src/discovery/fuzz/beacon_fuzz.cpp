// The beacon reader on arbitrary datagrams: never crashes, and whatever it
// accepts writes back to a text that reads as the same beacon.

#include "discovery/beacon.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    std::span<const std::uint8_t> bytes(data, size);
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto beacon = discovery::read_beacon(text)) {
        auto again = discovery::read_beacon(discovery::write_beacon(*beacon));
        if (!again || !(*again == *beacon)) std::abort();
    }
    (void)discovery::endpoint_from_beacon(bytes, IpAddress::v4(10, 0, 0, 9), "", MonoTime{});
    return 0;
}
