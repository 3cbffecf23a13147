#include "clipboard/x11_selection.hpp"

#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/thread.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace corvane::clipboard {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long an owner may take to answer, and to hand over each INCR piece.
constexpr auto kAnswerLimit = 2s;
constexpr auto kPieceLimit = 2s;
// How long a requestor may take to take each piece of what this computer serves.
constexpr auto kServeLimit = 5s;
// Nothing larger is read from another owner.
constexpr std::size_t kMaxRead = 256u * 1024 * 1024;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Reply<T> reply(T* r) {
    return Reply<T>(r, &std::free);
}

}  // namespace

struct X11Selection::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t clipboard = 0, targets = 0, timestamp = 0, incr = 0, atom = XCB_ATOM_ATOM, property = 0, clock = 0;
    std::uint8_t xfixes_event = 0;
    bool has_xfixes = false;
    std::size_t piece = 0;  // largest property written at once; INCR above it

    // What this computer serves while it owns the clipboard.
    bool owner = false;
    xcb_timestamp_t owned_since = 0;
    std::map<xcb_atom_t, HeldBytes> owned;

    struct Outgoing {
        xcb_window_t requestor;
        xcb_atom_t property, type;
        HeldBytes data;
        std::size_t offset = 0;
        Steady::time_point deadline;
    };
    std::vector<Outgoing> outgoing;

    // The read in progress, if any.
    struct Incoming {
        xcb_atom_t target = XCB_NONE;
        bool notified = false;
        xcb_atom_t property = XCB_NONE;  // NONE: refused
        bool incremental = false;
        bool piece_ready = false;
    };
    Incoming* incoming = nullptr;
    std::optional<xcb_timestamp_t> server_time;

    std::atomic<std::uint64_t> changes{0};
    std::atomic<bool> broken{false};

    std::mutex mutex;
    std::function<void()> on_change;  // under `mutex`
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    int wake = -1;
    std::thread thread;
    std::map<std::string, xcb_atom_t> atom_cache;
    std::map<xcb_atom_t, std::string> name_cache;

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        if (wake >= 0) {
            std::uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
        }
        if (thread.joinable()) thread.join();
        if (wake >= 0) ::close(wake);
        if (c) xcb_disconnect(c);
    }

    xcb_atom_t intern(const std::string& name) {
        if (auto it = atom_cache.find(name); it != atom_cache.end()) return it->second;
        auto r = reply(xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
        xcb_atom_t a = r ? r->atom : XCB_NONE;
        if (a != XCB_NONE) {
            atom_cache[name] = a;
            name_cache[a] = name;
        }
        return a;
    }

    std::string name_of(xcb_atom_t a) {
        if (auto it = name_cache.find(a); it != name_cache.end()) return it->second;
        auto r = reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr));
        if (!r) return {};
        std::string name(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
        name_cache[a] = name;
        atom_cache[name] = a;
        return name;
    }

    // ------------------------------------------------------------ events

    void notify(xcb_window_t requestor, xcb_atom_t selection, xcb_atom_t target, xcb_atom_t prop,
                xcb_timestamp_t time) {
        xcb_selection_notify_event_t ev{};
        ev.response_type = XCB_SELECTION_NOTIFY;
        ev.time = time;
        ev.requestor = requestor;
        ev.selection = selection;
        ev.target = target;
        ev.property = prop;
        xcb_send_event(c, 0, requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    }

    void watch_properties(xcb_window_t w, bool on) {
        if (w == window) return;  // our own window always reports them
        const std::uint32_t mask = on ? XCB_EVENT_MASK_PROPERTY_CHANGE : 0;
        xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &mask);
    }

    void serve(const xcb_selection_request_event_t& ev) {
        const xcb_atom_t prop = ev.property == XCB_NONE ? ev.target : ev.property;
        const bool current = ev.time == XCB_CURRENT_TIME || ev.time >= owned_since;
        if (!owner || ev.selection != clipboard || !current) {
            notify(ev.requestor, ev.selection, ev.target, XCB_NONE, ev.time);
            return;
        }
        if (ev.target == targets) {
            std::vector<xcb_atom_t> list{targets, timestamp};
            for (const auto& [a, data] : owned) list.push_back(a);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, ev.requestor, prop, atom, 32,
                                static_cast<std::uint32_t>(list.size()), list.data());
        } else if (ev.target == timestamp) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, ev.requestor, prop, XCB_ATOM_INTEGER, 32, 1, &owned_since);
        } else if (auto it = owned.find(ev.target); it != owned.end()) {
            const auto& data = it->second;
            if (data.size() > piece) {
                const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX));
                watch_properties(ev.requestor, true);
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, ev.requestor, prop, incr, 32, 1, &size);
                outgoing.push_back({ev.requestor, prop, ev.target, data, 0, Steady::now() + kServeLimit});
            } else {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, ev.requestor, prop, ev.target, 8,
                                    static_cast<std::uint32_t>(data.size()), data.bytes().data());
            }
        } else {
            notify(ev.requestor, ev.selection, ev.target, XCB_NONE, ev.time);
            return;
        }
        notify(ev.requestor, ev.selection, ev.target, prop, ev.time);
    }

    // The requestor took the last piece: the next one, or the empty end.
    void next_piece(xcb_window_t w, xcb_atom_t prop) {
        auto it = std::find_if(outgoing.begin(), outgoing.end(),
                               [&](const Outgoing& o) { return o.requestor == w && o.property == prop; });
        if (it == outgoing.end()) return;
        const std::size_t left = it->data.size() - it->offset;
        const std::size_t n = std::min(left, piece);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, it->type, 8, static_cast<std::uint32_t>(n),
                            it->data.bytes().data() + it->offset);
        if (n == 0) {
            watch_properties(w, false);
            outgoing.erase(it);
            return;
        }
        it->offset += n;
        it->deadline = Steady::now() + kServeLimit;
    }

    void dispatch(xcb_generic_event_t* ev) {
        const std::uint8_t type = ev->response_type & 0x7f;
        if (type == 0) {
            // A failed request, typically towards a requestor window that is gone.
            auto* e = reinterpret_cast<xcb_generic_error_t*>(ev);
            log::debug("X clipboard request failed with X error {}", e->error_code);
            return;
        }
        if (has_xfixes && type == xfixes_event + XCB_XFIXES_SELECTION_NOTIFY) {
            auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
            if (e->selection != clipboard) return;
            changes.fetch_add(1, std::memory_order_acq_rel);
            std::function<void()> listener;
            {
                std::lock_guard lock(mutex);
                listener = on_change;
            }
            if (listener) listener();
            return;
        }
        switch (type) {
            case XCB_SELECTION_REQUEST: serve(*reinterpret_cast<xcb_selection_request_event_t*>(ev)); break;
            case XCB_SELECTION_CLEAR: {
                auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
                if (e->selection == clipboard && owner) {
                    owner = false;
                    owned.clear();
                }
                break;
            }
            case XCB_SELECTION_NOTIFY: {
                auto* e = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
                if (incoming && e->requestor == window && e->selection == clipboard && e->target == incoming->target) {
                    incoming->notified = true;
                    incoming->property = e->property;
                }
                break;
            }
            case XCB_PROPERTY_NOTIFY: {
                auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
                if (e->state == XCB_PROPERTY_DELETE) next_piece(e->window, e->atom);
                if (e->window != window || e->state != XCB_PROPERTY_NEW_VALUE) break;
                if (e->atom == clock) server_time = e->time;
                if (e->atom == property && incoming && incoming->incremental) incoming->piece_ready = true;
                break;
            }
            default: break;
        }
    }

    void drain() {
        while (auto* ev = xcb_poll_for_event(c)) {
            dispatch(ev);
            std::free(ev);
        }
    }

    // Waits for the server, a job or the end, until `until` or the first
    // deadline of what this computer serves; without either, for as long as
    // it takes.
    void wait_readable(std::optional<Steady::time_point> until) {
        // What the events just handled asked for must reach the server first.
        xcb_flush(c);
        for (const auto& o : outgoing) until = std::min(until.value_or(o.deadline), o.deadline);
        int timeout = -1;
        if (until) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Steady::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
        }
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake, POLLIN, 0}};
        ::poll(fds, 2, timeout);
        if (fds[1].revents & POLLIN) {
            std::uint64_t n = 0;
            (void)!::read(wake, &n, sizeof n);
        }
        const auto now = Steady::now();
        std::erase_if(outgoing, [&](const Outgoing& o) {
            if (o.deadline > now) return false;
            watch_properties(o.requestor, false);
            return true;
        });
    }

    // Handles events until `done` holds or the deadline passes; false then.
    template <typename Done>
    bool pump_until(Done done, Steady::time_point deadline) {
        for (;;) {
            xcb_flush(c);
            drain();
            if (done()) return true;
            if (xcb_connection_has_error(c)) {
                broken = true;
                return false;
            }
            if (Steady::now() >= deadline) return false;
            wait_readable(deadline);
        }
    }

    void run() {
        name_this_thread("corvane-x11-cb");
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                if (!jobs.empty()) {
                    job = std::move(jobs.front());
                    jobs.pop_front();
                }
            }
            if (job) {
                job();  // a broken connection makes it fail at once
                continue;
            }
            if (!broken) {
                xcb_flush(c);
                drain();
                if (xcb_connection_has_error(c)) broken = true;
            }
            {
                std::lock_guard lock(mutex);
                if (!jobs.empty() || stopping) continue;
            }
            // Posting a job and the end write to `wake`, which ends the wait.
            if (broken) {
                pollfd fd{wake, POLLIN, 0};
                ::poll(&fd, 1, -1);
                std::uint64_t n = 0;
                (void)!::read(wake, &n, sizeof n);
            } else {
                wait_readable(std::nullopt);
            }
        }
    }

    template <typename T>
    T call(std::function<T()> work) {
        auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
        auto future = task->get_future();
        {
            std::lock_guard lock(mutex);
            jobs.emplace_back([task] { (*task)(); });
        }
        std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
        return future.get();
    }

    // ------------------------------------------------------------ jobs (on the thread)

    Status check() {
        if (broken || xcb_connection_has_error(c)) {
            broken = true;
            return fail("the X display connection was lost");
        }
        return {};
    }

    xcb_window_t current_owner() {
        auto r = reply(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
        return r ? r->owner : XCB_NONE;
    }

    // A property of our window, deleting it; none when it is missing.
    std::optional<std::pair<xcb_atom_t, Bytes>> take_property() {
        auto r = reply(xcb_get_property_reply(
            c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4), nullptr));
        if (!r || r->type == XCB_NONE) return std::nullopt;
        const auto* p = static_cast<const std::uint8_t*>(xcb_get_property_value(r.get()));
        const int len = xcb_get_property_value_length(r.get());
        return std::make_pair(r->type, Bytes(p, p + std::max(len, 0)));
    }

    Result<std::optional<Bytes>> convert(xcb_atom_t target) {
        TRY_STATUS(check());
        if (current_owner() == XCB_NONE) return std::optional<Bytes>();
        xcb_delete_property(c, window, property);
        Incoming in;
        in.target = target;
        incoming = &in;
        struct Reset {
            Incoming*& p;
            ~Reset() { p = nullptr; }
        } reset{incoming};
        xcb_convert_selection(c, window, clipboard, target, property, XCB_CURRENT_TIME);
        if (!pump_until([&] { return in.notified; }, Steady::now() + kAnswerLimit)) {
            TRY_STATUS(check());
            return fail("the clipboard owner did not answer");
        }
        if (in.property == XCB_NONE) return std::optional<Bytes>();
        auto first = take_property();
        if (!first) return std::optional<Bytes>();
        if (first->first != incr) return std::optional<Bytes>(std::move(first->second));
        // INCR: the owner writes piece after piece, each after we deleted the last.
        in.incremental = true;
        Bytes data;
        // The owner's word for the size, a lower bound: taken once, not grown into.
        if (first->second.size() == 4) {
            std::uint32_t announced = 0;
            std::memcpy(&announced, first->second.data(), 4);
            data.reserve(std::min<std::size_t>(announced, kMaxRead));
        }
        for (;;) {
            in.piece_ready = false;
            if (!pump_until([&] { return in.piece_ready; }, Steady::now() + kPieceLimit)) {
                TRY_STATUS(check());
                return fail("the clipboard owner stopped sending");
            }
            auto piece_data = take_property();
            if (!piece_data) continue;
            if (piece_data->second.empty()) break;
            if (data.size() + piece_data->second.size() > kMaxRead) return fail("clipboard content is too large");
            data.insert(data.end(), piece_data->second.begin(), piece_data->second.end());
        }
        return std::optional<Bytes>(std::move(data));
    }

    // What this computer serves for `target` while the server still names
    // it the owner.
    std::optional<HeldBytes> served(xcb_atom_t target) {
        if (!owner || broken || current_owner() != window) return std::nullopt;
        auto it = owned.find(target);
        if (it == owned.end()) return std::nullopt;
        return it->second;
    }

    Result<std::vector<std::string>> list_targets() {
        TRY_ASSIGN(auto data, convert(targets));
        std::vector<std::string> names;
        if (!data) return names;
        const std::size_t n = data->size() / 4;
        for (std::size_t i = 0; i < n; ++i) {
            xcb_atom_t a;
            std::memcpy(&a, data->data() + 4 * i, 4);
            if (a == XCB_NONE) continue;
            if (auto name = name_of(a); !name.empty()) names.push_back(std::move(name));
        }
        return names;
    }

    Result<xcb_timestamp_t> now_on_server() {
        server_time.reset();
        xcb_change_property(c, XCB_PROP_MODE_APPEND, window, clock, XCB_ATOM_INTEGER, 32, 0, nullptr);
        if (!pump_until([&] { return server_time.has_value(); }, Steady::now() + kAnswerLimit)) {
            TRY_STATUS(check());
            return fail("the X server did not report its time");
        }
        return *server_time;
    }

    Status take(std::vector<std::pair<std::string, HeldBytes>> items) {
        TRY_STATUS(check());
        std::map<xcb_atom_t, HeldBytes> stored;
        for (auto& [name, data] : items) {
            const xcb_atom_t a = intern(name);
            if (a == XCB_NONE) return failf("could not name clipboard target {}", name);
            stored[a] = std::move(data);
        }
        TRY_ASSIGN(const xcb_timestamp_t time, now_on_server());
        xcb_set_selection_owner(c, window, clipboard, time);
        if (current_owner() != window) return fail("could not take the X clipboard");
        owner = true;
        owned_since = time;
        owned = std::move(stored);
        return {};
    }
};

X11Selection::X11Selection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Selection::~X11Selection() = default;

Result<std::unique_ptr<X11Selection>> X11Selection::open(const std::optional<std::string>& display) {
    auto impl = std::make_unique<Impl>();
    const char* name = display ? display->c_str() : nullptr;
    int screen_number = 0;
    impl->c = xcb_connect(name, &screen_number);
    if (!impl->c || xcb_connection_has_error(impl->c)) {
        std::string shown = name ? name : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(DISPLAY is not set)");
        return failf("cannot open X display {}", shown);
    }
    auto* c = impl->c;
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return fail("the X display has no screen");
    // Pieces of the core request size, less the ChangeProperty header.
    impl->piece = std::size_t{setup->maximum_request_length} * 4 - 64;

    impl->window = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, impl->window, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    impl->clipboard = impl->intern("CLIPBOARD");
    impl->targets = impl->intern("TARGETS");
    impl->timestamp = impl->intern("TIMESTAMP");
    impl->incr = impl->intern("INCR");
    impl->property = impl->intern("CORVANE_SELECTION");
    impl->clock = impl->intern("CORVANE_CLOCK");
    if (!impl->clipboard || !impl->targets || !impl->incr || !impl->property || !impl->clock)
        return fail("could not name the X clipboard atoms");

    const auto* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (ext && ext->present) {
        auto v = reply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        if (v) {
            impl->has_xfixes = true;
            impl->xfixes_event = ext->first_event;
            xcb_xfixes_select_selection_input(c, impl->window, impl->clipboard,
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        }
    }
    xcb_flush(c);
    impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake < 0) return fail("could not create the X clipboard wake-up");
    Impl* raw = impl.get();
    try {
        impl->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return failf("could not start the X clipboard thread: {}", e.what());
    }
    return std::unique_ptr<X11Selection>(new X11Selection(std::move(impl)));
}

Result<std::vector<std::string>> X11Selection::targets() {
    return impl_->call<Result<std::vector<std::string>>>([this] { return impl_->list_targets(); });
}

Bytes HeldBytes::take() && {
    if (own_ && owner_.use_count() == 1) {
        Bytes out = std::move(*own_);
        *this = HeldBytes();
        return out;
    }
    return Bytes(bytes_.begin(), bytes_.end());
}

std::string HeldBytes::take_text() && {
    const bool alone = owner_.use_count() == 1;
    std::string out;
    out.reserve(bytes_.size());
    for (std::size_t from = 0; from < bytes_.size(); from += kLargeTransfer) {
        const auto step = bytes_.subspan(from, std::min(kLargeTransfer, bytes_.size() - from));
        out.append(reinterpret_cast<const char*>(step.data()), step.size());
        if (alone) release_pages(step);
    }
    *this = HeldBytes();
    return out;
}

Result<std::optional<HeldBytes>> X11Selection::read(const std::string& target) {
    return impl_->call<Result<std::optional<HeldBytes>>>([this, target]() -> Result<std::optional<HeldBytes>> {
        const xcb_atom_t a = impl_->intern(target);
        if (a == XCB_NONE) return std::optional<HeldBytes>();
        if (auto own = impl_->served(a)) return own->as_served_here();
        TRY_ASSIGN(auto data, impl_->convert(a));
        if (!data) return std::optional<HeldBytes>();
        return std::optional<HeldBytes>(HeldBytes::of(std::move(*data)));
    });
}

Status X11Selection::write(std::vector<std::pair<std::string, HeldBytes>> items) {
    return impl_->call<Status>([this, &items] { return impl_->take(std::move(items)); });
}

Result<std::uint64_t> X11Selection::changes() const {
    if (!impl_->has_xfixes) return fail("the X server has no XFixes extension");
    return impl_->changes.load(std::memory_order_acquire);
}

void X11Selection::on_change(std::function<void()> listener) {
    std::lock_guard lock(impl_->mutex);
    impl_->on_change = std::move(listener);
}

bool X11Selection::connected() const { return !impl_->broken.load(); }

}  // namespace corvane::clipboard
