#include "protocol/pipe.hpp"

#include "base/async/async.hpp"

#include <deque>
#include <mutex>

namespace corvane::relay {

namespace asio = boost::asio;

RelayPipe& RelayPipe::operator=(RelayPipe&& other) noexcept {
    if (this != &other) {
        close();
        end_ = std::move(other.end_);
    }
    return *this;
}

RelayPipe::~RelayPipe() { close(); }

asio::awaitable<Status> RelayPipe::send_frame(std::span<const std::uint8_t> data) {
    if (!end_) co_return fail("encrypted relay stream is closed");
    co_return co_await end_->send_frame(data);
}

asio::awaitable<std::optional<Bytes>> RelayPipe::receive_frame() {
    if (!end_) co_return std::nullopt;
    co_return co_await end_->receive_frame();
}

void RelayPipe::close() {
    if (end_) end_->close();
}

namespace {

// Both directions of one in-memory stream. Frames for side s wait in
// inbox[s]; a reader with nothing to read parks its wake-up there.
struct Link {
    struct Inbox {
        std::deque<Bytes> frames;
        Resume wake;
    };

    std::mutex mutex;
    Inbox inbox[2];
    bool closed = false;  // by either end, for both directions
};

class MemoryEnd final : public RelayPipe::End {
public:
    MemoryEnd(std::shared_ptr<Link> link, int side) : link_(std::move(link)), side_(side) {}
    ~MemoryEnd() override { close(); }

    asio::awaitable<Status> send_frame(std::span<const std::uint8_t> data) override {
        if (data.empty() || data.size() + RelayPipe::kFrameOverhead > RelayPipe::kMaxFrameBytes)
            co_return fail("encrypted relay frame has an invalid size");
        Resume waiting;
        {
            std::lock_guard lock(link_->mutex);
            if (link_->closed) co_return fail("encrypted relay stream is closed");
            auto& peer = link_->inbox[1 - side_];
            peer.frames.emplace_back(data.begin(), data.end());
            waiting = std::exchange(peer.wake, nullptr);
        }
        if (waiting) waiting();
        co_return Status{};
    }

    asio::awaitable<std::optional<Bytes>> receive_frame() override {
        std::shared_ptr<Link> link = link_;
        auto& inbox = link->inbox[side_];
        for (;;) {
            {
                std::lock_guard lock(link->mutex);
                if (!inbox.frames.empty()) {
                    Bytes frame = std::move(inbox.frames.front());
                    inbox.frames.pop_front();
                    co_return std::optional<Bytes>(std::move(frame));
                }
                if (link->closed) co_return std::nullopt;
            }
            // Park until a frame or the end arrives; the check is repeated
            // under the lock so that no wake-up is lost.
            co_await park(link->mutex, [box = &inbox, closed = &link->closed](const Resume& resume) {
                if (!box->frames.empty() || *closed) return true;
                box->wake = resume;
                return false;
            });
        }
    }

    void close() override {
        Resume mine, theirs;
        {
            std::lock_guard lock(link_->mutex);
            auto& own = link_->inbox[side_];
            auto& peer = link_->inbox[1 - side_];
            link_->closed = true;
            own.frames.clear();
            mine = std::exchange(own.wake, nullptr);
            theirs = std::exchange(peer.wake, nullptr);
        }
        if (mine) mine();
        if (theirs) theirs();
    }

private:
    std::shared_ptr<Link> link_;
    int side_;
};

}  // namespace

std::pair<RelayPipe, RelayPipe> make_pipe_pair() {
    auto link = std::make_shared<Link>();
    return {RelayPipe(std::make_unique<MemoryEnd>(link, 0)), RelayPipe(std::make_unique<MemoryEnd>(link, 1))};
}

}  // namespace corvane::relay
