#include "relay/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvane::relay {

using namespace boost::asio::experimental::awaitable_operators;

bool OutgoingQueues::push(bool urgent, Outgoing item) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        (urgent ? urgent_ : bulk_).push_back(std::move(item));
    }
    wake_.notify();
    return true;
}

std::optional<Outgoing> OutgoingQueues::try_pop() {
    std::lock_guard lock(mutex_);
    for (auto* queue : {&urgent_, &bulk_}) {
        if (queue->empty()) continue;
        Outgoing item = std::move(queue->front());
        queue->pop_front();
        return item;
    }
    return std::nullopt;
}

Task<std::optional<Outgoing>> OutgoingQueues::pop() {
    while (true) {
        if (auto item = try_pop()) co_return item;
        if (is_closed()) co_return std::nullopt;
        co_await wake_.wait();
    }
}

void OutgoingQueues::close() {
    // Dropped after the lock: a queued frame may hold the last reference to
    // its session, which holds these queues.
    std::deque<Outgoing> urgent, bulk;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        urgent.swap(urgent_);
        bulk.swap(bulk_);
    }
    wake_.notify();
}

bool OutgoingQueues::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void SessionLink::end() {
    closed_.store(true);
    with_flow([](flow::SessionFlow& f) { f.close_all(); });
    credit_changed();
}

bool SessionLink::enqueue(wire::StreamKind kind, const wire::Uuid& stream, std::span<const std::uint8_t> data,
                          bool urgent) {
    if (is_closed()) return false;
    return outbound_.queues->push(
        urgent, Outgoing{Outgoing::Frame{wire::encode_stream_frame(kind, stream, data), shared_from_this()}});
}

bool SessionLink::enqueue_stream_control(wire::StreamKind kind, const wire::Uuid& stream,
                                         std::span<const std::uint8_t> data, bool urgent) {
    {
        std::lock_guard lock(outbound_.pacing->mutex);
        outbound_.pacing->pacing.charge(data.size() + wire::kFrameOverhead, outbound_.time.mono());
    }
    return enqueue(kind, stream, data, urgent);
}

void SessionLink::send_grants(const std::vector<flow::Grant>& grants) {
    for (const auto& g : grants) {
        const auto data = wire::window_data(g.credit);
        (void)enqueue_stream_control(wire::StreamKind::Window, g.stream, data, true);
    }
}

StreamEntry::~StreamEntry() {
    if (!frames_) return;
    frames_->close();
    link_->with_receive([&](flow::SessionReceive& r) { r.close_stream(stream_); });
}

bool StreamEntry::deliver(std::span<const std::uint8_t> data) {
    if (!link_->with_receive([&](flow::SessionReceive& r) { return r.accept_data(stream_, data.size()); }))
        return false;
    (void)frames_->push(Bytes(data.begin(), data.end()));  // dropped when the pipe is gone
    return true;
}

namespace {

// One stream inside a relay session, as its pipe sees it.
class SessionEnd final : public RelayPipe::End {
public:
    SessionEnd(std::shared_ptr<SessionLink> link, const wire::Uuid& stream, std::shared_ptr<FrameQueue> frames,
               bool urgent)
        : link_(std::move(link)), stream_(stream), frames_(std::move(frames)), urgent_(urgent) {}
    ~SessionEnd() override { close(); }

    Task<Status> send_frame(std::span<const std::uint8_t> data) override {
        const Outbound& out = link_->outbound();
        if (data.empty() || data.size() + wire::kFrameOverhead > out.max_frame_bytes)
            co_return fail("encrypted relay frame has an invalid size");
        const auto deadline = deadline_after(out.time.mono(), out.stall_timeout).value_or(MonoTime::max());
        // Subscribed only once the credit ran out, then checked again: a
        // grant between the check and the wait is not lost.
        std::shared_ptr<Notify> credit;
        while (true) {
            const auto reserved =
                link_->with_flow([&](flow::SessionFlow& f) { return f.reserve(stream_, data.size(), !urgent_); });
            if (reserved == flow::Reservation::Granted) break;
            if (reserved == flow::Reservation::Closed) co_return fail("encrypted relay stream is closed");
            if (!credit) {
                credit = link_->subscribe_credit();
                continue;
            }
            if (out.time.mono() >= deadline) {
                close();
                co_return fail("encrypted relay stream made no progress");
            }
            co_await (credit->wait() || wait_until(out.time, deadline));
            credit.reset();
        }
        while (true) {
            std::optional<std::chrono::nanoseconds> wait;
            {
                std::lock_guard lock(out.pacing->mutex);
                wait = out.pacing->pacing.try_take(data.size() + wire::kFrameOverhead, !urgent_, out.time.mono());
            }
            if (!wait) break;
            co_await wait_for(out.time, *wait);
        }
        if (!link_->enqueue(wire::StreamKind::Data, stream_, data, urgent_))
            co_return fail("encrypted relay session ended");
        co_return Status{};
    }

    Task<std::optional<Bytes>> receive_frame() override {
        auto frame = co_await frames_->pop();
        if (!frame) co_return std::nullopt;
        link_->send_grants(
            link_->with_receive([&](flow::SessionReceive& r) { return r.on_read(stream_, frame->size()); }));
        co_return frame;
    }

    void close() override {
        if (closed_.exchange(true)) return;
        frames_->close();
        if (!link_->with_flow([&](flow::SessionFlow& f) { return f.close_stream(stream_); })) return;
        link_->credit_changed();
        (void)link_->enqueue_stream_control(wire::StreamKind::Close, stream_, {}, urgent_);
        (void)link_->outbound().commands->push(StreamClosed{link_->session_id(), stream_});
    }

private:
    std::shared_ptr<SessionLink> link_;
    wire::Uuid stream_;
    std::shared_ptr<FrameQueue> frames_;
    bool urgent_;
    std::atomic<bool> closed_{false};
};

}  // namespace

RegisteredStream register_stream(const std::shared_ptr<SessionLink>& link, const wire::Uuid& stream, bool urgent) {
    auto frames = std::make_shared<FrameQueue>();
    link->with_receive([&](flow::SessionReceive& r) { r.open_stream(stream); });
    link->with_flow([&](flow::SessionFlow& f) { f.open_stream(stream); });
    return {RelayPipe(std::make_unique<SessionEnd>(link, stream, frames, urgent)), StreamEntry(link, stream, frames)};
}

}  // namespace corvane::relay
