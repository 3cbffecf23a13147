#pragma once
// Brings a loaded state up to date with this program and this computer's
// current displays.

#include "storage/state.hpp"

#include <vector>

namespace corvane::core {

// Seeds a missing group policy and mirrors it into the settings, moves the
// relay address off the retired path, sets the schema version, aligns this
// computer's member entry and repairs or rebuilds the layout. True when
// anything changed. Never fails.
bool migrate_persisted_state(storage::PersistedState& state, std::vector<DisplayInfo> displays);

}  // namespace corvane::core
