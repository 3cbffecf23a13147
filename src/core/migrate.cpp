#include "core/migrate.hpp"

#include "base/text.hpp"
#include "core/group.hpp"
#include "core/layout.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace corvane::core {

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Host and path of an absolute URL ("scheme://[userinfo@]host[:port]/path?query#fragment").
struct UrlParts {
    std::string host;
    std::string path;
};

std::optional<UrlParts> parse_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    for (char c : url.substr(0, scheme_end))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view rest = url.substr(scheme_end + 3);
    std::size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = host.substr(0, close + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    std::string_view path = tail.substr(0, tail.find_first_of("?#"));
    return UrlParts{std::string(host), path.empty() ? std::string("/") : std::string(path)};
}

}  // namespace

bool migrate_persisted_state(storage::PersistedState& state, std::vector<DisplayInfo> displays) {
    bool changed = group::keep_names_within_rule(state.device.identity, state.group ? &state.group->state : nullptr,
                                                 {storage::kUnnamedComputer, storage::random_group_name()});
    const std::string device_id = state.device.identity.id;

    // 1. Internet policy.
    if (state.group) {
        GroupState& g = state.group->state;
        if (!g.internet) {
            g.internet = core::group::seeded_policy(state.settings, device_id);
            changed = true;
        }
        if (core::group::mirror_policy_to_settings(&g, state.settings)) changed = true;
    }

    // 2. Relay address on the retired path.
    if (auto url = parse_url(trim_whitespace(state.settings.relay_url))) {
        if (ascii_lower(url->host) == ascii_lower(default_relay_host()) && url->path == "/v1/connect") {
            state.settings.relay_url = default_relay_url();
            changed = true;
        }
    }

    // 3. Schema version.
    if (state.schema_version != storage::kSchemaVersion) {
        state.schema_version = storage::kSchemaVersion;
        changed = true;
    }

    // 4. Own member entry and layout.
    if (state.group) {
        GroupState& g = state.group->state;
        const DeviceIdentity& me = state.device.identity;
        for (GroupMember& m : g.members) {
            if (m.id != device_id) continue;
            if (m.name != me.name || m.platform != me.platform || m.public_key != me.public_key ||
                m.paused != state.settings.sharing_paused) {
                m.name = me.name;
                m.platform = me.platform;
                m.public_key = me.public_key;
                m.paused = state.settings.sharing_paused;
                changed = true;
            }
            break;
        }

        std::vector<LayoutNode> before = g.layout;
        std::set<std::string> member_ids, node_ids;
        for (const auto& m : g.members) member_ids.insert(m.id);
        for (const auto& n : g.layout) node_ids.insert(n.device_id);
        if (member_ids == node_ids && core::validate_layout(g.layout)) {
            core::ensure_layout_members(g.layout, g.members);
            core::apply_topology_to_layout(g.layout, device_id, displays);
        } else {
            g.layout =
                core::default_layout_with_topology(g.members, core::DisplayTopology{device_id, std::move(displays)});
        }
        if (before != g.layout) changed = true;
    }
    return changed;
}

}  // namespace corvane::core
