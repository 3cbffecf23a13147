#pragma once
// The bookkeeping of keys and buttons that injection holds down for the
// controlling members, without locks or I/O: the caller holds the table's
// lock and queues the events it gets back after releasing it.

#include "protocol/wire/remote_input.hpp"

#include <map>
#include <string>
#include <variant>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::input {

// A key or mouse button held down; equal when the same key or button (for
// `Unknown`, with the same code).
using HeldInput = std::variant<protocol::Key, protocol::Button>;

// What injection holds down for one controlling member, in the order of
// pressing, and the connection through which it was pressed.
struct SenderHeldInput {
    std::string connection_id;
    std::vector<HeldInput> held;
    friend bool operator==(const SenderHeldInput&, const SenderHeldInput&) = default;
};
using HeldInputTable = std::map<std::string, SenderHeldInput, std::less<>>;  // by member device id

// The key or button a Key or Button event presses (true) or releases.
std::optional<std::pair<HeldInput, bool>> held_input_of(const protocol::RemoteInput& event);

// Whether the event releases a key or button.
bool is_release(const protocol::RemoteInput& event);

// Records a press (`down`) or release of `input` in `held`, which keeps no
// duplicates.
void note_held(std::vector<HeldInput>& held, const HeldInput& input, bool down);

// Release events for what `held` holds, newest first.
std::vector<protocol::RemoteInput> held_releases(const std::vector<HeldInput>& held);

// Records `event` of `sender` arriving through `connection_id`. Returns the
// releases of what an older connection of the same sender still holds;
// those are to be injected before the event itself.
std::vector<protocol::RemoteInput> track_held_input(HeldInputTable& table, std::string_view sender,
                                                    std::string_view connection_id, const protocol::RemoteInput& event);

// Takes out the sender's entry when `connection_id` recorded it and gives
// its releases; an entry of another connection stays.
std::vector<protocol::RemoteInput> take_connection_held(HeldInputTable& table, std::string_view sender,
                                                        std::string_view connection_id);

// Takes out every entry and gives all their releases.
std::vector<protocol::RemoteInput> take_all_held(HeldInputTable& table);

}  // namespace corvane::input
