#include "config/config.hpp"

#include "config/assets.hpp"

#include <charconv>

namespace corvane::config {

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<SemanticVersion> parse_version(std::string_view text) {
    std::optional<std::uint64_t> parts[3];
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        auto dot = i < 2 ? rest.find('.') : std::string_view::npos;
        if (i < 2 && dot == std::string_view::npos) break;
        parts[i] = number(rest.substr(0, dot));
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    if (!parts[0] || !parts[1] || !parts[2]) return failf("invalid version `{}`", text);
    return SemanticVersion{*parts[0], *parts[1], *parts[2]};
}

Result<Context> build_context() {
    Context context;
    TRY_ASSIGN(context.package.version, parse_version(kVersion));
    context.window_icon = generated::kWindowIcon;
    if (!lookup("/index.html")) return fail("the built-in page does not decode");
    return context;
}

std::string page_url(std::string_view page) { return fmt::format("{}/{}", kOrigin, page); }

bool is_program_uri(std::string_view uri) {
    if (!uri.starts_with(kOrigin)) return false;
    auto rest = uri.substr(kOrigin.size());
    // "corvane://localhost.evil" or "corvane://localhost:80" is another origin.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string_view content_security_policy() {
    return "default-src 'self'; img-src 'self' asset: data: blob:; style-src 'self' 'unsafe-inline'; "
           "connect-src ipc: http://ipc.localhost; font-src 'self' data:";
}

std::string served_content_security_policy() {
    std::string policy(content_security_policy());
    policy += "; script-src 'self'";
    for (const auto& script : injected_scripts()) {
        policy += ' ';
        policy += script.digest;
    }
    return policy;
}

}  // namespace corvane::config
