#include "core/migrate.hpp"

#include "base/text.hpp"
#include "core/group.hpp"
#include "core/layout.hpp"

#include <algorithm>
#include <cctype>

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

// A group without an Internet policy gets one seeded from the settings, and
// the settings mirror the group's.
bool seed_internet_policy(storage::PersistedState& state) {
    if (!state.group) return false;
    GroupState& g = state.group->state;
    bool changed = false;
    if (!g.internet) {
        g.internet = core::group::seeded_policy(state.settings, state.device.identity.id);
        changed = true;
    }
    return core::group::mirror_policy_to_settings(&g, state.settings) || changed;
}

// The default relay's address on its retired path becomes today's.
bool move_off_retired_relay_path(AppSettings& settings) {
    auto url = parse_url(trim_whitespace(settings.relay_url));
    if (!url || ascii_lower(url->host) != ascii_lower(default_relay_host()) || url->path != "/v1/connect")
        return false;
    settings.relay_url = default_relay_url();
    return true;
}

bool raise_schema_version(storage::PersistedState& state) {
    if (state.schema_version == storage::kSchemaVersion) return false;
    state.schema_version = storage::kSchemaVersion;
    return true;
}

// This computer's member entry as its identity and settings are now.
bool refresh_own_member(GroupState& g, const storage::PersistedState& state) {
    const DeviceIdentity& me = state.device.identity;
    for (GroupMember& m : g.members) {
        if (m.id != me.id) continue;
        if (m.name == me.name && m.platform == me.platform && m.public_key == me.public_key &&
            m.paused == state.settings.sharing_paused)
            return false;
        m.name = me.name;
        m.platform = me.platform;
        m.public_key = me.public_key;
        m.paused = state.settings.sharing_paused;
        return true;
    }
    return false;
}

// A layout that holds every member it can keeps its arrangement and takes
// this computer's displays; any other is rebuilt.
bool repair_layout(GroupState& g, const std::string& device_id, std::vector<DisplayInfo> displays) {
    std::vector<LayoutNode> before = g.layout;
    if (core::validate_layout(g.layout) && core::places_every_member_it_can(g.layout, g.members)) {
        core::ensure_layout_members(g.layout, g.members);
        core::apply_topology_to_layout(g.layout, device_id, displays);
    } else {
        g.layout = core::default_layout_with_topology(g.members, core::DisplayTopology{device_id, std::move(displays)});
    }
    return before != g.layout;
}

}  // namespace

bool migrate_persisted_state(storage::PersistedState& state, std::vector<DisplayInfo> displays) {
    bool changed = group::keep_names_within_rule(state.device.identity, state.group ? &state.group->state : nullptr,
                                                 {storage::kUnnamedComputer, storage::random_group_name()});
    changed = seed_internet_policy(state) || changed;
    changed = move_off_retired_relay_path(state.settings) || changed;
    changed = raise_schema_version(state) || changed;
    if (state.group) {
        changed = refresh_own_member(state.group->state, state) || changed;
        changed = repair_layout(state.group->state, state.device.identity.id, std::move(displays)) || changed;
    }
    return changed;
}

}  // namespace corvane::core
