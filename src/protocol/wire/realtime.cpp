#include "protocol/wire/realtime.hpp"

#include <algorithm>

namespace corvane::protocol {

bool RealtimeSequences::accept(std::string_view device_id, const SessionId& session_id, std::uint64_t sequence) {
    auto it = senders_.find(device_id);
    if (it == senders_.end()) it = senders_.emplace(std::string(device_id), Sessions{}).first;
    Sessions& s = it->second;
    auto begin = s.entries.begin();
    auto end = begin + static_cast<std::ptrdiff_t>(s.count);
    auto found = std::find_if(begin, end, [&](const RealtimeSessionSequence& e) { return e.session_id == session_id; });
    if (found != end) {
        if (sequence <= found->sequence) return false;
        // Move the session to the newest end.
        std::rotate(found, found + 1, end);
        (end - 1)->sequence = sequence;
        return true;
    }
    if (s.count == kSessionsPerSender) {
        std::rotate(begin, begin + 1, end);
        --s.count;
    }
    s.entries[s.count++] = {session_id, sequence};
    return true;
}

}  // namespace corvane::protocol
