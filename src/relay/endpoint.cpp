#include "relay/endpoint.hpp"

#include "base/text.hpp"

#include <boost/url.hpp>

namespace corvane::relay {

namespace urls = boost::urls;

namespace {

bool is_loopback_host(const urls::url_view& url) {
    switch (url.host_type()) {
        case urls::host_type::ipv4: return url.host_ipv4_address().to_bytes()[0] == 127;
        case urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
        case urls::host_type::name: {
            const auto name = url.encoded_host();
            return name.size() == 9 && unicode_lower(std::string_view(name.data(), name.size())) == "localhost";
        }
        default: return false;
    }
}

// A port of 0 to 65,535 decimal digits; empty means the scheme's default.
std::optional<std::uint16_t> port_of(const urls::url_view& url, std::uint16_t fallback) {
    const auto text = url.port();
    if (text.empty()) return fallback;
    std::uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65'535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

}  // namespace

Result<RelayEndpoint> relay_endpoint(std::string_view url_text) {
    const std::string_view trimmed = trim_whitespace(url_text);
    auto parsed = urls::parse_uri(urls::string_view(trimmed.data(), trimmed.size()));
    if (!parsed) return unexpected(Error(parsed.error().message()).context("encrypted relay URL is invalid"));
    const urls::url_view& url = *parsed;
    const bool secure = url.scheme_id() == urls::scheme::wss;
    if (url.scheme_id() == urls::scheme::ws) {
        if (!is_loopback_host(url)) return fail("unencrypted relay URLs are allowed only for loopback QA");
    } else if (!secure) {
        return fail("encrypted relay URL must use wss");
    }
    if (!url.user().empty() || url.has_password() || url.has_fragment())
        return fail("encrypted relay URL contains unsupported credentials or fragment");
    if (!url.has_authority() || url.encoded_host().empty()) return fail("encrypted relay URL omitted its host");
    const auto port = port_of(url, secure ? 443 : 80);
    if (!port) return unexpected(Error("invalid port number").context("encrypted relay URL is invalid"));

    urls::url normalised(url);
    normalised.normalize();
    if (normalised.encoded_path().empty()) normalised.set_path_absolute(true);
    RelayEndpoint out;
    out.endpoint = std::string(normalised.buffer());
    out.host = std::string(normalised.encoded_host());
    out.target.secure = secure;
    out.target.host = out.host;
    out.target.port = *port;
    out.target.target = std::string(normalised.encoded_path());
    if (normalised.has_query()) out.target.target += "?" + std::string(normalised.encoded_query());
    return out;
}

}  // namespace corvane::relay
