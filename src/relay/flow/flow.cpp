#include "relay/flow/flow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::relay::flow {

namespace {

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

double rate_from(std::uint64_t announced, double low, double high) {
    return std::clamp(0.8 * static_cast<double>(announced), low, high);
}

}  // namespace

void SessionFlow::open_stream(const StreamId& id) { streams_.insert_or_assign(id, SendWindow{}); }

Reservation SessionFlow::reserve(const StreamId& id, std::uint64_t bytes, bool bulk) {
    const InFlightLimit limit = bulk ? kBulkLimit : kUrgentLimit;
    auto it = streams_.find(id);
    if (it == streams_.end()) return Reservation::Closed;
    SendWindow& w = it->second;
    const bool credit_ok = w.credit >= bytes;
    const bool bytes_ok = add_saturating(in_flight_bytes_, bytes) <= limit.bytes;
    const bool frames_ok = in_flight_frames_ < limit.frames;
    if (!credit_ok || !bytes_ok || !frames_ok) return Reservation::Blocked;
    w.credit = sub_floor(w.credit, bytes);
    w.outstanding = add_saturating(w.outstanding, bytes);
    w.unacked_frames.push_back(bytes);
    in_flight_bytes_ = add_saturating(in_flight_bytes_, bytes);
    in_flight_frames_ = add_saturating(in_flight_frames_, 1);
    return Reservation::Granted;
}

bool SessionFlow::grant(const StreamId& id, std::uint64_t credit) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return false;
    SendWindow& w = it->second;
    const std::uint64_t acknowledged = std::min(w.outstanding, credit);
    w.credit = std::min(add_saturating(w.credit, credit), kMaxCredit);
    w.outstanding -= acknowledged;
    in_flight_bytes_ = sub_floor(in_flight_bytes_, acknowledged);
    w.acked = add_saturating(w.acked, acknowledged);
    while (!w.unacked_frames.empty() && w.unacked_frames.front() <= w.acked) {
        w.acked -= w.unacked_frames.front();
        w.unacked_frames.pop_front();
        in_flight_frames_ = sub_floor(in_flight_frames_, 1);
    }
    if (w.unacked_frames.empty()) w.acked = 0;
    return true;
}

bool SessionFlow::close_stream(const StreamId& id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return false;
    in_flight_bytes_ = sub_floor(in_flight_bytes_, it->second.outstanding);
    in_flight_frames_ = sub_floor(in_flight_frames_, it->second.unacked_frames.size());
    streams_.erase(it);
    return true;
}

void SessionFlow::close_all() {
    streams_.clear();
    in_flight_bytes_ = 0;
    in_flight_frames_ = 0;
}

const SendWindow* SessionFlow::window(const StreamId& id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

void SessionReceive::open_stream(const StreamId& id) {
    close_stream(id);
    streams_.emplace(id, RecvWindow{});
}

void SessionReceive::close_stream(const StreamId& id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    pending_frames_ -= std::min(pending_frames_, it->second.pending_frames);
    streams_.erase(it);
}

bool SessionReceive::accept_data(const StreamId& id, std::uint64_t bytes) {
    auto it = streams_.find(id);
    if (it == streams_.end() || bytes > it->second.remaining) return false;
    it->second.remaining -= bytes;
    return true;
}

std::optional<Grant> SessionReceive::grant_pending(const StreamId& id, RecvWindow& window) {
    if (window.pending_frames == 0 && window.pending_bytes == 0) return std::nullopt;
    const std::uint64_t credit =
        std::min<std::uint64_t>(window.pending_bytes, std::numeric_limits<std::uint32_t>::max());
    window.pending_bytes -= credit;
    pending_frames_ -= std::min(pending_frames_, window.pending_frames);
    window.pending_frames = 0;
    window.remaining = std::min(add_saturating(window.remaining, credit), kMaxCredit);
    return Grant{id, static_cast<std::uint32_t>(credit)};
}

std::vector<Grant> SessionReceive::on_read(const StreamId& id, std::uint64_t bytes) {
    std::vector<Grant> grants;
    auto it = streams_.find(id);
    if (it == streams_.end()) return grants;
    RecvWindow& w = it->second;
    w.pending_bytes = add_saturating(w.pending_bytes, bytes);
    if (w.pending_frames < std::numeric_limits<std::uint32_t>::max()) {
        ++w.pending_frames;
        ++pending_frames_;
    }
    if (w.pending_bytes >= kGrantBytes || w.pending_frames >= kGrantFrames) {
        if (auto g = grant_pending(id, w)) grants.push_back(*g);
    }
    if (pending_frames_ >= kSessionGrantFrames) {
        for (auto& [other, window] : streams_)
            if (auto g = grant_pending(other, window)) grants.push_back(*g);
    }
    return grants;
}

const RecvWindow* SessionReceive::window(const StreamId& id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

void TokenBucket::refill(MonoTime now) {
    const double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
    last_ = now;
    tokens_ = std::min(tokens_ + rate_ * elapsed, capacity_);
}

bool TokenBucket::take(MonoTime now) {
    refill(now);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

ReceiveBudget::ReceiveBudget(MonoTime now)
    : bytes_(kBytesPerSecond, kBytesPerSecond * kSeconds, now),
      messages_(kMessagesPerSecond, kMessagesPerSecond * kSeconds, now),
      opens_(kOpensPerSecond, kOpensPerSecond * kSeconds, now) {}

void ReceiveBudget::spend(TokenBucket& bucket, double amount, const char* what, MonoTime now) {
    bucket.refill(now);
    bucket.spend(amount);
    if (bucket.tokens() < 0 && !exceeded_) exceeded_ = what;
}

void ReceiveBudget::message(std::size_t bytes, MonoTime now) {
    spend(messages_, 1, "messages", now);
    spend(bytes_, static_cast<double>(bytes), "bytes", now);
}

void ReceiveBudget::stream_opened(MonoTime now) { spend(opens_, 1, "streams", now); }

Pacing::Pacing(std::uint64_t max_frames_per_second, std::uint64_t max_bytes_per_second, MonoTime now)
    : frames_(rate_from(max_frames_per_second, 1, 500), std::max(1.0, rate_from(max_frames_per_second, 1, 500) / 10),
              now),
      bytes_(rate_from(max_bytes_per_second, 1'024, 6'291'456), rate_from(max_bytes_per_second, 1'024, 6'291'456) / 10,
             now) {}

std::optional<std::chrono::nanoseconds> Pacing::try_take(std::uint64_t bytes, bool bulk, MonoTime now) {
    frames_.refill(now);
    bytes_.refill(now);
    const double share = bulk ? 0.25 : 0.0;
    const double needed_frames = std::min(share * frames_.capacity() + 1, frames_.capacity());
    const double needed_bytes = std::min(share * bytes_.capacity() + static_cast<double>(bytes), bytes_.capacity());
    if (frames_.tokens() >= needed_frames && bytes_.tokens() >= needed_bytes) {
        frames_.spend(1);
        bytes_.spend(static_cast<double>(bytes));
        return std::nullopt;
    }
    const double wait = std::max(std::max(needed_frames - frames_.tokens(), 0.0) / frames_.rate(),
                                 std::max(needed_bytes - bytes_.tokens(), 0.0) / bytes_.rate());
    const auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(wait * 1e9)));
    return std::max<std::chrono::nanoseconds>(ns, std::chrono::milliseconds(1));
}

void Pacing::charge(std::uint64_t bytes, MonoTime now) {
    frames_.refill(now);
    bytes_.refill(now);
    frames_.spend(1);
    bytes_.spend(static_cast<double>(bytes));
}

}  // namespace corvane::relay::flow
