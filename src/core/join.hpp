#pragma once
// The join tables and checks: requests this computer sent (OutgoingJoins),
// requests waiting for this user's answer (PendingJoin), and the rules that
// admit, refuse and check them.

#include "base/result.hpp"
#include "model/peer.hpp"
#include "model/records.hpp"
#include "model/time.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

class AppCore;

inline constexpr std::int64_t kJoinRequestLifeSeconds = 60;
inline constexpr std::size_t kMaxOutgoingJoins = 8;
inline constexpr std::size_t kMaxPendingJoins = 8;
inline constexpr std::size_t kMaxJoinedMembers = 64;

// One join request this computer sent and still expects an answer to.
struct OutgoingJoin {
    std::string target_id;
    std::string target_key;  // as advertised, unpadded URL-safe base64
    std::optional<std::string> requested_group_id;
    UtcTime expiry;
    friend bool operator==(const OutgoingJoin&, const OutgoingJoin&) = default;
};

// Request id to sent request; at most 8 entries after an insertion.
class OutgoingJoins {
public:
    // implemented in core/join.cpp
    // Purges expired entries, evicts the earliest expiry while 8 or more are
    // held, then stores the entry (replacing one with the same id).
    void insert(std::string request_id, OutgoingJoin entry, UtcTime now);
    // The entry answered by a decision from the computer with this key, removed.
    Result<OutgoingJoin> take_matching(std::string_view request_id, std::string_view sender_key, UtcTime now);

    void remove(std::string_view request_id) {
        if (auto it = entries_.find(request_id); it != entries_.end()) entries_.erase(it);
    }
    void clear() { entries_.clear(); }
    [[nodiscard]] const std::map<std::string, OutgoingJoin, std::less<>>& entries() const { return entries_; }

private:
    std::map<std::string, OutgoingJoin, std::less<>> entries_;
};

// A join request waiting for this user's answer, with where the answer goes.
struct PendingJoin {
    JoinRequest request;
    PeerEndpoint reply;
    // This place was shown again once for a computer that asked again.
    bool shown_again = false;
};
using PendingJoins = std::map<std::string, PendingJoin, std::less<>>;

// Whether an admitted request is new; repeats a waiting one of the same
// computer, whose popup may have been closed, and is shown again (once per
// place); or replaced a waiting one and is not announced again.
enum class Admitted { New, Repeated, Replacement };
inline bool announced(Admitted admitted) { return admitted != Admitted::Replacement; }

// implemented in core/join.cpp
// Admits a request into the table (its lock held by the caller): refuses an
// expired one, caps its expiry at now + 60 s, sweeps expired entries and the
// requester's older one (the new one keeps its place's showing again),
// refuses while 8 or more wait. The requester is its
// device id and its address alike: keys are free to make, so one address
// holds one place however many keys it shows.
Result<Admitted> admit_pending_join(PendingJoins& table, PendingJoin entry, UtcTime now);

// The refusal text for an incoming request to the group (nullptr without a
// group), or none.
std::optional<std::string> join_refusal(const GroupState* group, const JoinRequest& request);

namespace join {
// The checks of the package of an approving decision.
Status validate_join_package(const OutgoingJoin& entry, std::string_view own_id, std::string_view own_key,
                             const GroupPackage& package);

}  // namespace join

}  // namespace corvane::core
