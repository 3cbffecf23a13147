#include "input/held.hpp"

#include <algorithm>

namespace corvane::input {

std::optional<std::pair<HeldInput, bool>> held_input_of(const protocol::RemoteInput& event) {
    if (const auto* key = std::get_if<protocol::KeyInput>(&event)) return std::pair{HeldInput(key->key), key->down};
    if (const auto* button = std::get_if<protocol::ButtonInput>(&event))
        return std::pair{HeldInput(button->button), button->down};
    return std::nullopt;
}

bool is_release(const protocol::RemoteInput& event) {
    auto change = held_input_of(event);
    return change && !change->second;
}

void note_held(std::vector<HeldInput>& held, const HeldInput& input, bool down) {
    if (!down) std::erase(held, input);
    else if (std::find(held.begin(), held.end(), input) == held.end()) held.push_back(input);
}

std::vector<protocol::RemoteInput> held_releases(const std::vector<HeldInput>& held) {
    std::vector<protocol::RemoteInput> out;
    out.reserve(held.size());
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (const auto* key = std::get_if<protocol::Key>(&*it)) out.emplace_back(protocol::KeyInput{*key, false});
        else out.emplace_back(protocol::ButtonInput{std::get<protocol::Button>(*it), false});
    }
    return out;
}

std::vector<protocol::RemoteInput> track_held_input(HeldInputTable& table, std::string_view sender,
                                                    std::string_view connection_id,
                                                    const protocol::RemoteInput& event) {
    std::vector<protocol::RemoteInput> stale;
    auto it = table.find(sender);
    if (it != table.end() && it->second.connection_id != connection_id) {
        stale = held_releases(it->second.held);
        it->second = SenderHeldInput{std::string(connection_id), {}};
    }
    auto change = held_input_of(event);
    if (!change) {
        // Another connection's entry is released above and goes.
        if (it != table.end() && it->second.held.empty()) table.erase(it);
        return stale;
    }
    if (it == table.end())
        it = table.emplace(std::string(sender), SenderHeldInput{std::string(connection_id), {}}).first;
    note_held(it->second.held, change->first, change->second);
    if (it->second.held.empty()) table.erase(it);
    return stale;
}

std::vector<protocol::RemoteInput> take_connection_held(HeldInputTable& table, std::string_view sender,
                                                        std::string_view connection_id) {
    auto it = table.find(sender);
    if (it == table.end() || it->second.connection_id != connection_id) return {};
    auto releases = held_releases(it->second.held);
    table.erase(it);
    return releases;
}

std::vector<protocol::RemoteInput> take_all_held(HeldInputTable& table) {
    std::vector<protocol::RemoteInput> releases;
    for (const auto& [sender, entry] : table) {
        auto r = held_releases(entry.held);
        releases.insert(releases.end(), r.begin(), r.end());
    }
    table.clear();
    return releases;
}

}  // namespace corvane::input
