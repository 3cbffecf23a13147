// One-shot control sends, broadcasts, clipboard delivery and the video path
// probe. Every control message goes out on a channel of its own, and a send
// gives up only when nothing could be written for 10 s.

#include "network/internal.hpp"

#include "base/async/own_thread.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/random.hpp"
#include "model/codec/releasing.hpp"
#include "core/app_core.hpp"
#include "protocol/chunks.hpp"
#include "protocol/handshake.hpp"

#include <fmt/ranges.h>

#include <array>

namespace corvane::network::detail {

namespace {

// Per-recipient outcomes of sends run side by side; none for a task that
// ended abnormally.
struct Outcome {
    std::string member_id;
    std::optional<Status> status;
};

// One encoded message that every recipient and attempt shares.
using SharedBytes = std::shared_ptr<const Bytes>;

// Sends encoded bytes while they keep moving; "secure send timed out" when
// nothing could be written for 10 s, and the channel is closed.
Task<Status> send_bytes_limited(protocol::SecureChannel& channel, const Bytes& bytes, const Clock& clock) {
    auto sent = co_await channel.send_blob_progressing(bytes, kControlSendIdle, clock);
    if (!sent) co_return fail("secure send timed out");
    co_return std::move(*sent);
}

// A one-shot message counts as sent once the peer has read it: a channel
// that the peer closes first (it may have given the channel's place to
// another) fails the send, so that a caller that retries does.
Task<Status> send_bytes_and_end(protocol::SecureChannel& channel, const Bytes& bytes, const Clock& clock) {
    CO_TRY_STATUS(co_await send_bytes_limited(channel, bytes, clock));
    co_return co_await channel.end_once_read(kControlSendIdle, clock);
}

// When a send to members is over: once the member has read the message (a
// copy, which is tried again otherwise), or once the message is written and
// the member's reading is waited for apart, a failure logged as one to reach
// it (a broadcast: what its caller does next, such as the coordinator taking
// its own grant, must not wait for the slowest reader).
enum class Ends { Read, Written };

Task<void> confirm_read(CorePtr core, std::string id, protocol::SecureChannel channel) {
    auto read = co_await channel.end_once_read(kControlSendIdle, core->clock);
    if (!read) log::debug("could not reach {}: {:#}", id, read.error());
}

Task<Status> send_bytes_to_member(CorePtr core, std::string id, SharedBytes bytes, Ends ends = Ends::Read) {
    CO_TRY_ASSIGN(protocol::SecureChannel channel, co_await connect_member(core, id, ConnectPurpose::Control));
    if (ends == Ends::Read) co_return co_await send_bytes_and_end(channel, *bytes, core->clock);
    CO_TRY_STATUS(co_await send_bytes_limited(channel, *bytes, core->clock));
    auto ex = core->executor();
    spawn_on_strand(ex, confirm_read(std::move(core), std::move(id), std::move(channel)));
    co_return Status{};
}

// Sends the bytes to each member side by side and waits for all of them; a
// caller that stops waiting cancels the sends still running.
Task<std::vector<Outcome>> send_to_each(CorePtr core, std::vector<std::string> ids, SharedBytes bytes,
                                        Ends ends = Ends::Read) {
    auto outcomes = std::make_shared<std::vector<Outcome>>();
    // Each send on a strand of its own, so that they also run on different workers.
    auto one = [](CorePtr core, std::string id, SharedBytes bytes, Ends ends,
                  std::shared_ptr<std::vector<Outcome>> outcomes) -> Task<void> {
        std::optional<Status> status;
        try {
            auto ex = asio::make_strand(core->executor());
            status = co_await asio::co_spawn(ex, send_bytes_to_member(core, id, std::move(bytes), ends),
                                             asio::use_awaitable);
        } catch (...) {
            // Ended abnormally, or cancelled with the whole send.
        }
        outcomes->push_back(Outcome{std::move(id), std::move(status)});
    };
    std::vector<Task<void>> sends;
    for (auto& id : ids) sends.push_back(one(core, std::move(id), bytes, ends, outcomes));
    co_await all_of(std::move(sends));
    co_return std::move(*outcomes);
}

Task<Status> send_to_member_on_strand(CorePtr core, std::string id, protocol::WireMessage message) {
    CO_TRY_ASSIGN(Bytes bytes, protocol::encode_wire(message));
    co_return co_await send_bytes_to_member(std::move(core), std::move(id),
                                            std::make_shared<const Bytes>(std::move(bytes)));
}

Task<Status> send_once_on_strand(CorePtr core, PeerEndpoint endpoint, protocol::WireMessage message) {
    CO_TRY_ASSIGN(Bytes bytes, protocol::encode_wire(message));
    CO_TRY_ASSIGN(protocol::SecureChannel channel,
                  co_await protocol::initiate_with_timeout(std::move(endpoint), core->static_private_key(),
                                                           protocol::kHandshakeTimeout, core->clock));
    co_return co_await send_bytes_and_end(channel, bytes, core->clock);
}

constexpr auto kVideoProbeLimit = 5s;

Task<Status> verify_video_path_on_strand(CorePtr core, std::string target_id) {
    const std::string probe_id = random_uuid_v4();
    CO_TRY_ASSIGN(protocol::SecureChannel channel, co_await connect_member(core, target_id, ConnectPurpose::Video));
    const protocol::WireMessage probe(protocol::VideoPathProbe{probe_id});
    CO_TRY_STATUS(co_await send_limited(channel, probe, core->clock));
    auto answer = co_await within(core->clock, kVideoProbeLimit, channel.receive_wire());
    if (!answer) co_return fail("screen-sharing computer did not allow the video path");
    CO_TRY_ASSIGN(std::optional<protocol::WireMessage> message, std::move(*answer));
    if (!message) co_return fail("screen-sharing computer closed before allowing the video path");
    const auto* ready = std::get_if<protocol::VideoPathReady>(&*message);
    if (!ready || ready->probe_id != probe_id)
        co_return fail("screen-sharing computer returned an invalid video probe");
    co_return Status{};
}

// The waits before the ten attempts of a clipboard delivery.
constexpr std::array<std::chrono::milliseconds, 10> kClipboardWaits = {0ms,    200ms,  400ms,  800ms,  1200ms,
                                                                       1800ms, 2500ms, 3500ms, 5000ms, 8000ms};
// Receivers keep an older bundle out for as long as a delivery can take.
static_assert(kClipboardOrderWindow == [] {
    std::chrono::milliseconds longest = kClipboardWaits.size() * 4000ms;  // the LAN control connects
    for (auto wait : kClipboardWaits) longest += wait;
    return longest;
}());

// What the user is told of a copy whose message the channel cannot carry:
// no attempt could pass, so none is made. An image's bytes travel as
// integers of up to two bytes each, so the limit said is the copy's own
// share of the message limit, the one its kind really meets.
std::optional<std::string> too_large_to_share(std::size_t copy_bytes, std::size_t message_bytes) {
    if (protocol::check_message_size(message_bytes)) return std::nullopt;
    constexpr double kMb = 1024.0 * 1024.0;
    const double limit = static_cast<double>(protocol::kMaxSecureMessageSize) * static_cast<double>(copy_bytes) /
                         static_cast<double>(message_bytes);
    return fmt::format("The copy was too large to share: {:.1f} MB, the limit is {:.1f} MB", copy_bytes / kMb,
                       limit / kMb);
}

bool clipboard_superseded(core::AppCore& core, const std::string& hash) {
    if (core.sharing_paused()) return true;
    return core.clipboard_hash.with([&](const std::optional<std::string>& last) { return last != hash; });
}

using namespace asio::experimental::awaitable_operators;

// A copy's message, encoded as the bundle is let go (as encode_wire encodes):
// a large copy and its message are never both held whole. Made outside the
// coroutine: g++ 12 frees a coroutine's lambda captures twice.
auto encoding(protocol::ClipboardBundle bundle, std::function<void()> before) {
    return [message = protocol::WireMessage(protocol::Clipboard{std::move(bundle)}),
            before = std::move(before)]() mutable {
        if (before) before();
        return codec::to_msgpack_releasing(std::move(message));
    };
}

// A large copy's message is encoded on a thread of its own.
Task<Result<Bytes>> encode_copy(protocol::ClipboardBundle bundle, std::function<void()> before) {
    const bool large = bundle.content_size() >= protocol::kMessageAside;
    auto encode = encoding(std::move(bundle), std::move(before));
    if (!large) co_return encode();
    auto aside = co_await on_own_thread<Result<Bytes>>(std::move(encode));
    if (!aside) co_return unexpected(std::move(aside).error());
    co_return std::move(*aside);
}

Task<void> send_clipboard_on_strand(CorePtr core, ClipboardDeliveries& deliveries, protocol::ClipboardBundle bundle,
                                    std::string hash) {
    const std::shared_ptr<Notify> newer = deliveries.begin();
    if (core->sharing_paused()) co_return;
    std::vector<std::string> pending = core->group_member_ids();
    if (pending.empty()) {
        log::debug("clipboard update has no reachable group recipients");
        co_return;
    }
    const std::size_t recipients = pending.size();
    const std::size_t bundle_bytes = bundle.content_size();
    auto encoded = co_await encode_copy(std::move(bundle), deliveries.before_encode);
    if (!encoded) {
        log::warn("clipboard delivery failed: {:#}", encoded.error());
        co_return;
    }
    if (auto refused = too_large_to_share(bundle_bytes, encoded->size())) {
        // Told where the user looks, as a join request is, besides the error slot.
        core->shell().notify("Copy not shared", *refused);
        core->set_error(std::move(*refused));
        co_return;
    }
    const auto message = std::make_shared<const Bytes>(std::move(*encoded));
    // A newer copy's delivery ends this one in its waits and its sends alike.
    auto superseded = [] { log::debug("cancelled superseded clipboard delivery"); };
    for (std::size_t attempt = 1; attempt <= kClipboardWaits.size(); ++attempt) {
        const auto wait = kClipboardWaits[attempt - 1];
        if (wait > 0ms && (co_await (wait_for(core->clock, wait) || newer->wait())).index() != 0)
            co_return superseded();
        if (clipboard_superseded(*core, hash)) co_return superseded();
        std::vector<std::string> recipients_now = std::exchange(pending, {});
        auto sent = co_await (send_to_each(core, std::move(recipients_now), message) || newer->wait());
        if (sent.index() != 0) co_return superseded();
        for (auto& outcome : std::get<0>(sent)) {
            if (!outcome.status) {
                log::warn("clipboard delivery task failed: {}", "the task ended abnormally");
            } else if (!*outcome.status) {
                log::debug("clipboard delivery attempt {} to {} failed: {:#}", attempt, outcome.member_id,
                           outcome.status->error());
                pending.push_back(std::move(outcome.member_id));
            }
        }
        if (pending.empty()) {
            log::debug("clipboard bundle delivered (attempts={}, recipients={})", attempt, recipients);
            co_return;
        }
    }
    log::warn("clipboard delivery exhausted retries for {}", fmt::join(pending, ", "));
}

}  // namespace

Task<Status> send_limited(protocol::SecureChannel& channel, const protocol::WireMessage& message, Clock clock) {
    CO_TRY_ASSIGN(Bytes bytes, protocol::encode_wire(message));
    co_return co_await send_bytes_limited(channel, bytes, clock);
}

Task<Status> send_to_member(CorePtr core, std::string member_id, protocol::WireMessage message) {
    auto ex = core->executor();
    co_return co_await on_strand(ex,
                                 send_to_member_on_strand(std::move(core), std::move(member_id), std::move(message)));
}

Task<Status> send_once(CorePtr core, PeerEndpoint endpoint, protocol::WireMessage message) {
    auto ex = core->executor();
    co_return co_await on_strand(ex, send_once_on_strand(std::move(core), std::move(endpoint), std::move(message)));
}

Task<void> broadcast(CorePtr core, protocol::WireMessage message) {
    auto ids = core->group_member_ids();
    if (ids.empty()) co_return;
    auto encoded = protocol::encode_wire(message);
    if (!encoded) {
        for (const auto& id : ids) log::debug("could not reach {}: {:#}", id, encoded.error());
        co_return;
    }
    auto bytes = std::make_shared<const Bytes>(std::move(*encoded));
    const auto outcomes = co_await send_to_each(std::move(core), std::move(ids), std::move(bytes), Ends::Written);
    for (const auto& outcome : outcomes)
        if (outcome.status && !*outcome.status)
            log::debug("could not reach {}: {:#}", outcome.member_id, outcome.status->error());
}

Task<Status> send_group_sync(CorePtr core, std::string member_id) {
    auto sync = core->group_sync_message();
    if (!sync) co_return fail("this computer is not connected to a group");
    co_return co_await send_to_member(std::move(core), std::move(member_id), std::move(*sync));
}

std::shared_ptr<Notify> ClipboardDeliveries::begin() {
    auto mine = std::make_shared<Notify>();
    std::shared_ptr<Notify> older;
    {
        std::lock_guard lock(mutex_);
        older = std::exchange(newest_, mine).lock();
    }
    if (older) older->notify();
    return mine;
}

void ClipboardDeliveries::end_newest() {
    std::shared_ptr<Notify> newest;
    {
        std::lock_guard lock(mutex_);
        newest = newest_.lock();
    }
    if (newest) newest->notify();
}

Task<void> send_clipboard(CorePtr core, std::shared_ptr<ClipboardDeliveries> deliveries,
                          protocol::ClipboardBundle bundle, std::string hash) {
    auto ex = core->executor();
    const std::size_t size = bundle.content_size();
    co_await on_strand(ex, send_clipboard_on_strand(std::move(core), *deliveries, std::move(bundle), std::move(hash)));
    // The delivery's message is freed with its task.
    release_free_memory_after(size);
}

Task<Status> verify_video_path(CorePtr core, std::string target_id) {
    auto ex = core->executor();
    co_return co_await on_strand(ex, verify_video_path_on_strand(std::move(core), std::move(target_id)));
}

}  // namespace corvane::network::detail
