// The readers of the relay's JSON messages on any text: they either refuse
// it or give a record that writes back to text they read the same way.

#include "relay/wire/controls.hpp"
#include "relay/wire/credentials.hpp"

#include <cstdlib>
#include <string_view>

using namespace corvane::relay::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto control = read_server_control(text)) {
        const std::string again = to_json(*control);
        auto back = read_server_control(again);
        if (!back || to_json(*back) != again) std::abort();
    }
    if (auto challenge = read_challenge(text)) {
        (void)validate_challenge(*challenge, challenge->auth_context);
        auto back = read_challenge(to_json(*challenge));
        if (!back || to_json(*back) != to_json(*challenge)) std::abort();
    }
    if (auto authenticated = read_authenticated(text)) (void)authenticated->verify("0", "0");
    if (auto control = read_client_control(text)) {
        auto back = read_client_control(to_json(*control));
        if (!back || to_json(*back) != to_json(*control)) std::abort();
    }
    return 0;
}
