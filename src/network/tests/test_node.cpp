// One computer for the multi-process tests: the program's wiring (src/lib),
// with recorders in place of clipboard sharing and injection, on its own data
// directory (CORVANE_DATA_DIR), listening on the loopback address
// CORVANE_TEST_ADDRESS (127.0.0.1 when unset), with the permissions granted
// and no discovery, signing in to the relay at CORVANE_RELAY_URL (a loopback
// one) when the group turns Internet fallback on. Time stands still unless a
// command moves it. Switches:
//   --x11           the program's own clipboard sharing (watched from the
//                   start) and screen view on DISPLAY, a recording shell
//   --screen        the screen view on DISPLAY and a recording shell, the
//                   clipboard still a recorder
//   --real-input    input sharing for real on DISPLAY instead of the
//                   injection recorder, its echo deadlines on the system clock
//   --system-clock  time runs (also CORVANE_TEST_REAL_TIME=1, for benchmarks)
//   --lan           peers may be on the listening address's /24 (inside
//                   simulated computers) instead of loopback
// With CORVANE_TEST_DISCOVERY=1, inside a simulated computer only
// (tests/testhost), it runs the real LAN discovery.
// It reads one JSON command per line on stdin and answers each with one JSON
// line on stdout:
//   {"cmd":"info"}                                 identity, address, ports and process id
//   {"cmd":"meet","peer":{identity},"address":..,"port":N,"udpPort":N}
//                                                  an authenticated LAN contact
//   {"cmd":"discover", ... ,"groupId":..,"groupName":..,"members":N}
//                                                  what discovery would report
//   {"cmd":"snapshot"}                             the view state
//   {"cmd":"calls","what":name,"count":N}          the recorded calls of that name,
//                                                  once there are N (10 s at most)
//   {"cmd":"frames","save":path}                   the remote-view frames shown: their
//                                                  count, the last one's decoded size;
//                                                  its JPEG written to `save` when given
//   {"cmd":"frames","since":N}                     also, from the N-th frame (from 0) on,
//                                                  "marks": each frame's arrival at the
//                                                  shell ("at", steady clock, ns), the
//                                                  time its JPEG takes to decode
//                                                  ("decodeNs") and the mark read from
//                                                  it ("mark", absent when unreadable;
//                                                  lib/tests/media_pattern.hpp)
//   {"cmd":"stop_video"}                           the command that closes the remote view
//   {"cmd":"advance","ms":N}                       moves the clock; "wallMs", the
//                                                  wall time it then reads
//   {"cmd":"realtime","member":id,"event":{..},"advanceMs":N}
//                                                  one real-time send; with advanceMs,
//                                                  the clock moves on by N ms every
//                                                  10 ms (real time) while it waits
//   {"cmd":"displays","count":N}                   this computer now has N displays
//   {"cmd":"permissions","granted":B}              one pass of the permission monitor
//                                                  finding every permission granted, or none
//   {"cmd":"lan","member":id}                      where the peer table has the member
//                                                  ("places": its place, then another one
//                                                  it may be at) and the LAN attempts to
//                                                  it that failed in a row ("failures")
//   {"cmd":"resources","resetPeak":B}              this process's resident memory (kB) now
//                                                  and at most ("peakRssKb", since the
//                                                  start or the last resetPeak), open
//                                                  descriptors and CPU time (ms)
//   {"cmd":"injected","since":N}                   when each input from the N-th on
//                                                  reached injection ("at", steady clock,
//                                                  ns); a realtime send's answer has
//                                                  "sentNs", when it began
//   {"cmd":"request_join","peer":id,"group":id}    and the other commands below,
//                                                  each one user-interface command
// Answers are {"ok":true,...} or {"error":"..."}.

#include "base/async/async.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "core/app_core.hpp"
#include "image/jpeg.hpp"
#include "lib/app.hpp"
#include "lib/input.hpp"
#include "lib/tests/media_pattern.hpp"
#include "lib/unavailable.hpp"
#include "model/codec/json_value.hpp"
#include "network/network.hpp"
#include "network/tests/resources.hpp"
#include "permissions/monitor.hpp"
#include "permissions/permissions.hpp"
#include "protocol/handshake.hpp"
#include "tests/fakes/fakes.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace corvane::network {
namespace {

using codec::JsonValue;
using testing::resources_of;

std::string text_of(const JsonValue& command, std::string_view key) {
    const JsonValue* v = command.get(key);
    return v && v->as_string() ? *v->as_string() : std::string();
}

std::uint64_t number_of(const JsonValue& command, std::string_view key) {
    const JsonValue* v = command.get(key);
    return v && v->as_number() ? v->as_number()->u : 0;
}

std::string answer(const Status& status, JsonValue::Object extra = {}) {
    if (!status) return write_json(JsonValue(JsonValue::Object{{"error", status.error().message()}}));
    extra.emplace("ok", true);
    return write_json(JsonValue(std::move(extra)));
}

template <typename T>
Result<T> field(const JsonValue& command, std::string_view key) {
    const JsonValue* v = command.get(key);
    if (!v) return failf("missing \"{}\"", key);
    return codec::from_json_value<T>(*v);
}

// The steady clock in nanoseconds, which every simulated computer of this
// machine shares.
std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The recording input with a display list that the test changes, noting
// when each input reached injection.
class Displays final : public core::Input {
public:
    explicit Displays(std::shared_ptr<fakes::Record> record) : recorder_(std::move(record)) {}
    [[nodiscard]] std::vector<DisplayInfo> display_topology() const override {
        std::lock_guard lock(mutex_);
        return list_;
    }
    void queue_injected_input(const protocol::RemoteInput& input) override {
        {
            std::lock_guard lock(mutex_);
            injected_at_.push_back(steady_ns());
        }
        recorder_.queue_injected_input(input);
    }
    // When each input from the `since`-th on reached injection.
    std::vector<std::uint64_t> injected_since(std::size_t since) const {
        std::lock_guard lock(mutex_);
        if (since >= injected_at_.size()) return {};
        return {injected_at_.begin() + static_cast<std::ptrdiff_t>(since), injected_at_.end()};
    }
    // `count` displays of 1920 x 1080 side by side, the first one primary.
    void set_count(std::uint64_t count) {
        std::vector<DisplayInfo> list;
        for (std::uint64_t i = 0; i < std::max<std::uint64_t>(count, 1); ++i) {
            DisplayInfo d = default_display();
            d.id = std::to_string(i + 1);
            d.name = "Display " + d.id;
            d.offset_x = static_cast<std::int32_t>(i);  // in display cells
            d.width = 1920;
            d.height = 1080;
            d.primary = i == 0;
            list.push_back(std::move(d));
        }
        std::lock_guard lock(mutex_);
        list_ = std::move(list);
    }

private:
    fakes::Input recorder_;
    mutable std::mutex mutex_;
    std::vector<DisplayInfo> list_{default_display()};
    std::vector<std::uint64_t> injected_at_;
};

// Standard base64 as the frame event carries it.
std::optional<Bytes> padded_base64(std::string_view text) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto at = kAlphabet.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        if ((count += 6) >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return out;
}

// The recording shell, noting when each remote-view frame reached it on the
// steady clock, which every simulated computer of this machine shares: the
// n-th time is the n-th frame event's in the record.
class FrameArrivals final : public core::Shell {
public:
    explicit FrameArrivals(std::shared_ptr<fakes::Record> record) : shell_(std::move(record)) {}
    void show_main() override { shell_.show_main(); }
    void show_approval() override { shell_.show_approval(); }
    void hide_approval() override { shell_.hide_approval(); }
    void show_pip(bool fullscreen) override { shell_.show_pip(fullscreen); }
    void hide_pip() override { shell_.hide_pip(); }
    void notify(std::string_view title, std::string_view body) override { shell_.notify(title, body); }
    void show_connection_pulse(const core::ConnectionPulsePayload& payload) override {
        shell_.show_connection_pulse(payload);
    }
    void show_clipboard_pulse(const core::ClipboardPulsePayload& payload) override {
        shell_.show_clipboard_pulse(payload);
    }
    Status emit(std::string_view event, std::string payload_json) override {
        if (event != core::kVideoFrameEvent) return shell_.emit(event, std::move(payload_json));
        // The time goes in first and under the lock, so that a reader of the
        // record finds a time for every frame it sees.
        std::lock_guard lock(mutex_);
        at_ns_.push_back(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count()));
        return shell_.emit(event, std::move(payload_json));
    }
    Status set_login_item(bool enabled) override { return shell_.set_login_item(enabled); }

    [[nodiscard]] std::vector<std::uint64_t> at_ns() const {
        std::lock_guard lock(mutex_);
        return at_ns_;
    }

private:
    fakes::Shell shell_;
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> at_ns_;
};

// The permission monitor's answers, as the test sets them, and what it acts
// on: the core, without windows.
class ForcedPermissions final : public permissions::Checks, public permissions::MonitorHost {
public:
    explicit ForcedPermissions(std::shared_ptr<core::AppCore> core) : core_(std::move(core)) {}
    std::atomic<bool> granted{true};

    bool capture() override { return granted.load(); }
    bool control() override { return granted.load(); }
    bool screen() override { return granted.load(); }
    std::uint8_t probe_network() override { return permissions::kVerified; }

    bool is_quitting() override { return core_->is_quitting(); }
    void start_input() override { core_->input().start(); }
    void start_clipboard() override { core_->clipboard().start(); }
    void release_all_injected() override { core_->release_all_injected(); }
    void revoke_video(std::string reason) override {
        core_->spawn([reason = std::move(reason)](core::AppCore& c) { return c.revoke_video(reason); });
    }
    void hide_main() override {}
    void show_main() override {}
    void hide_approval() override {}
    void refresh_discovery() override { core_->discovery().refresh(); }
    void emit_snapshot() override { core_->emit_snapshot(); }

private:
    std::shared_ptr<core::AppCore> core_;
};

struct Switches {
    bool x11 = false;
    bool real_input = false;
    bool system_clock = false;
    bool lan = false;
    bool screen = false;
};

// Loopback, a simulated computer's address (tests/testhost, reached only
// inside their network namespaces), or with --lan the listening address's /24.
bool reachable(const IpAddress& peer, const IpAddress& own, bool lan) {
    if (peer.is_loopback() || peer.to_string().starts_with("10.77.0.")) return true;
    return lan && !peer.v6 && !own.v6 && std::equal(peer.bytes.begin(), peer.bytes.begin() + 3, own.bytes.begin());
}

// The program's clipboard sharing, each bundle the peer connections hand
// it recorded first: the test counts deliveries, echoes included.
class CountedClipboard final : public core::Clipboard {
public:
    CountedClipboard(std::shared_ptr<core::Clipboard> shared, std::shared_ptr<fakes::Record> record)
        : shared_(std::move(shared)), record_(std::move(record)) {}
    Status apply_remote(protocol::ClipboardBundle bundle, core::ClipboardHandOver hand_over) override {
        record_->add_call("clipboard::apply_remote", bundle.id);
        return shared_->apply_remote(std::move(bundle), std::move(hand_over));
    }
    void start() override { shared_->start(); }
    void stop() override { shared_->stop(); }

private:
    std::shared_ptr<core::Clipboard> shared_;
    std::shared_ptr<fakes::Record> record_;
};

class Node {
public:
    Node(std::shared_ptr<ManualTime> time, lib::App& app, std::shared_ptr<fakes::Record> record,
         std::shared_ptr<Displays> displays, std::string address, Switches switches)
        : time_(std::move(time)),
          core_(app.core),
          network_(app.network),
          record_(std::move(record)),
          displays_(std::move(displays)),
          address_(std::move(address)),
          switches_(switches) {}

    std::string handle(const JsonValue& command) {
        const std::string cmd = text_of(command, "cmd");
        if (cmd == "info") {
            return answer({}, {{"identity", codec::to_json_value(core_->identity())},
                               {"address", address_},
                               {"port", JsonValue::from_uint(core_->listening_port)},
                               {"udpPort", JsonValue::from_uint(core_->udp_port)},
                               {"pid", JsonValue::from_uint(static_cast<std::uint64_t>(::getpid()))}});
        }
        if (cmd == "meet" || cmd == "discover") {
            auto identity = field<DeviceIdentity>(command, "peer");
            if (!identity) return answer(unexpected(identity.error()));
            PeerEndpoint peer;
            peer.identity = *identity;
            auto address = IpAddress::parse(text_of(command, "address"));
            if (!address || !reachable(*address, *IpAddress::parse(address_), switches_.lan))
                return answer(fail("a loopback or simulated computer's address is needed"));
            peer.address = *address;
            peer.tcp_port = static_cast<std::uint16_t>(number_of(command, "port"));
            peer.udp_port = static_cast<std::uint16_t>(number_of(command, "udpPort"));
            if (cmd == "meet") {
                core_->note_authenticated_peer(std::move(peer));
            } else {
                if (auto group = text_of(command, "groupId"); !group.empty()) peer.group_id = group;
                if (auto name = text_of(command, "groupName"); !name.empty()) peer.group_name = name;
                peer.group_member_count = number_of(command, "members");
                core_->note_discovered_peer(std::move(peer));
            }
            return answer({});
        }
        if (cmd == "snapshot") return answer({}, {{"snapshot", codec::to_json_value(core_->snapshot())}});
        if (cmd == "calls") return calls(text_of(command, "what"), number_of(command, "count"));
        if (cmd == "frames") return frames(text_of(command, "save"), command.get("since"));
        if (cmd == "stop_video") {
            run(core_->stop_video_lease());
            return answer({});
        }
        if (cmd == "resources") {
            const JsonValue* reset = command.get("resetPeak");
            if (reset && reset->as_bool() && *reset->as_bool()) std::ofstream("/proc/self/clear_refs") << "5";
            return resources();
        }
        if (cmd == "injected") {
            JsonValue::Array at;
            for (auto ns : displays_->injected_since(number_of(command, "since"))) at.push_back(JsonValue::from_uint(ns));
            return answer({}, {{"at", JsonValue(std::move(at))}});
        }
        if (cmd == "lan") return lan(text_of(command, "member"));
        if (cmd == "advance") {
            if (!time_) return answer(fail("this node runs on the real clock"));
            time_->advance(std::chrono::milliseconds(number_of(command, "ms")));
            const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(time_->wall().time_since_epoch());
            return answer({}, {{"wallMs", JsonValue::from_uint(static_cast<std::uint64_t>(wall.count()))}});
        }
        if (cmd == "permissions") {
            const JsonValue* granted = command.get("granted");
            forced_.granted.store(granted && granted->as_bool() && *granted->as_bool());
            monitor_.pass();
            return answer({}, {{"ready", JsonValue(permissions::READY.load())}});
        }
        if (cmd == "displays") {
            displays_->set_count(number_of(command, "count"));
            return answer({});
        }
        if (cmd == "request_join") {
            std::optional<std::string> group;
            if (auto g = text_of(command, "group"); !g.empty()) group = g;
            return answer(run(core_->request_join(text_of(command, "peer"), group)));
        }
        if (cmd == "respond") {
            const JsonValue* approve = command.get("approve");
            auto refused = run(core_->respond_to_join_command(text_of(command, "request"),
                                                              approve && approve->as_bool() && *approve->as_bool()));
            return answer(refused ? Status(fail(*refused)) : Status{});
        }
        if (cmd == "rename_group") return answer(run(core_->rename_group(text_of(command, "name"))));
        if (cmd == "rename_device") return answer(run(core_->rename_device(text_of(command, "name"))));
        if (cmd == "update_layout") {
            auto layout = field<std::vector<LayoutNode>>(command, "layout");
            if (!layout) return answer(unexpected(layout.error()));
            return answer(run(core_->update_layout(std::move(*layout))));
        }
        if (cmd == "settings") {
            const JsonValue* patch = command.get("patch");
            return answer(run(core_->update_settings(patch ? *patch : JsonValue())));
        }
        if (cmd == "leave") return answer(run(core_->disconnect_group()));
        if (cmd == "remove") return answer(run(core_->remove_group_member(text_of(command, "member"))));
        if (cmd == "propose_video") {
            run(core_->propose_video(text_of(command, "target")));
            return answer({});
        }
        if (cmd == "copy") return copy(text_of(command, "text"));
        if (cmd == "realtime") {
            auto event = field<protocol::DatagramEvent>(command, "event");
            if (!event) return answer(unexpected(event.error()));
            const std::uint64_t sent_ns = steady_ns();
            auto sent = network_->send_realtime(text_of(command, "member"), std::move(*event));
            const JsonValue::Object when{{"sentNs", JsonValue::from_uint(sent_ns)}};
            if (const auto step = number_of(command, "advanceMs"); step > 0 && time_)
                return answer(run_advancing(std::move(sent), std::chrono::milliseconds(step)), when);
            return answer(run(std::move(sent)), when);
        }
        return answer(fail("unknown command"));
    }

private:
    template <typename T>
    T run(Task<T> task) {
        return block_on(core_->executor(), std::move(task));
    }
    void run(Task<void> task) { block_on(core_->executor(), std::move(task)); }
    // Runs the task while the clock moves on by `step` every 10 ms of real
    // time, for a wait that only the clock ends (a limit on a stalled path).
    Status run_advancing(Task<Status> task, std::chrono::milliseconds step) {
        std::promise<Status> promise;
        auto done = promise.get_future();
        asio::co_spawn(core_->executor(), std::move(task), [&promise](std::exception_ptr e, Status value) {
            if (e) promise.set_value(fail("the send ended with an exception"));
            else promise.set_value(std::move(value));
        });
        while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) time_->advance(step);
        return done.get();
    }

    // A local clipboard change, as the clipboard watcher hands it over.
    std::string copy(std::string text) {
        protocol::ClipboardBundle bundle;
        bundle.id = random_uuid_v4();
        bundle.origin_device_id = core_->identity().id;
        bundle.created_at_ms = core_->clock.wall_ms();
        bundle.text = text;
        const auto digest = sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        std::string hash = to_hex(digest);
        core_->clipboard_hash.with([&](std::optional<std::string>& last) { last = hash; });
        const std::string id = bundle.id;
        spawn_detached(core_->executor(), network_->send_clipboard(std::move(bundle), std::move(hash)));
        return answer({}, {{"bundle", id}});
    }

    // The JPEG a frame event carries.
    static std::optional<Bytes> jpeg_of(const std::string& payload) {
        auto parsed = codec::parse_json(payload);
        const JsonValue* jpeg = parsed ? parsed->get("jpegBase64") : nullptr;
        return jpeg && jpeg->as_string() ? padded_base64(*jpeg->as_string()) : std::nullopt;
    }

    std::string frames(const std::string& save, const JsonValue* since) {
        std::vector<std::string> shown;
        for (auto& event : record_->events())
            if (event.name == core::kVideoFrameEvent) shown.push_back(std::move(event.payload));
        JsonValue::Object out{{"count", JsonValue::from_uint(shown.size())}};
        if (!shown.empty()) {
            auto bytes = jpeg_of(shown.back());
            if (!bytes) return answer(fail("the last frame carries no JPEG"));
            if (!save.empty()) {
                std::ofstream out(save, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
                if (!out) return answer(fail("the frame could not be saved"));
            }
            auto image = image::decode_jpeg(*bytes, std::uint64_t{1} << 26);
            if (!image) return answer(unexpected(image.error()));
            out.emplace("width", JsonValue::from_uint(image->width));
            out.emplace("height", JsonValue::from_uint(image->height));
        }
        if (since && since->as_number()) {
            auto read = marks(shown, since->as_number()->u);
            if (!read) return answer(unexpected(read.error()));
            out.emplace("marks", std::move(*read));
        }
        return answer({}, std::move(out));
    }

    // Each frame from `from` on: its arrival, its decoding time and its mark.
    // Frames are decoded here, once each, not as they arrive, so that the
    // decoding takes no CPU from the view being measured.
    Result<JsonValue> marks(const std::vector<std::string>& shown, std::uint64_t from) {
        const auto* arrivals = dynamic_cast<const FrameArrivals*>(&core_->shell());
        if (!arrivals) return fail("this node keeps no arrival times");
        const std::vector<std::uint64_t> at = arrivals->at_ns();
        JsonValue::Array list;
        for (std::size_t i = from; i < shown.size() && i < at.size(); ++i) {
            auto seen = read_.find(i);
            if (seen == read_.end()) {
                auto bytes = jpeg_of(shown[i]);
                if (!bytes) return fail("a frame carries no JPEG");
                const auto start = std::chrono::steady_clock::now();
                auto image = image::decode_jpeg(*bytes, std::uint64_t{1} << 26);
                if (!image) return unexpected(image.error());
                const auto took = std::chrono::nanoseconds(std::chrono::steady_clock::now() - start);
                const Read read{static_cast<std::uint64_t>(took.count()),
                                lib::testing::read_mark(image->pixels.data(), image->width, image->height)};
                seen = read_.emplace(i, read).first;
            }
            JsonValue::Object frame{{"at", JsonValue::from_uint(at[i])},
                                    {"decodeNs", JsonValue::from_uint(seen->second.decode_ns)}};
            if (seen->second.mark) frame.emplace("mark", JsonValue::from_uint(*seen->second.mark));
            list.emplace_back(std::move(frame));
        }
        return JsonValue(std::move(list));
    }

    std::string lan(const std::string& id) {
        JsonValue::Array places;
        for (const auto& place : core_->member_probe_targets(id))
            places.emplace_back(fmt::format("{}:{}", place.address.to_string(), place.tcp_port));
        const std::uint32_t failures = core_->lan_failures.with([&](const core::LanFailureTable& table) {
            auto it = table.find(id);
            return it == table.end() ? 0u : it->second.count;
        });
        return answer({}, {{"places", JsonValue(std::move(places))}, {"failures", JsonValue::from_uint(failures)}});
    }

    static std::string resources() {
        const auto r = resources_of("self");
        return answer({}, {{"rssKb", JsonValue::from_uint(r.rss_kb)},
                           {"peakRssKb", JsonValue::from_uint(r.peak_rss_kb)},
                           {"fds", JsonValue::from_uint(r.fds)},
                           {"cpuMs", JsonValue::from_uint(r.cpu_ms)}});
    }

    std::string calls(const std::string& what, std::uint64_t count) {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            auto details = record_->calls(what);
            if (details.size() >= count || std::chrono::steady_clock::now() > guard)
                return answer({}, {{"calls", JsonValue::Array(details.begin(), details.end())}});
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::shared_ptr<ManualTime> time_;
    std::shared_ptr<core::AppCore> core_;
    std::shared_ptr<PeerNetwork> network_;
    std::shared_ptr<fakes::Record> record_;
    std::shared_ptr<Displays> displays_;
    std::string address_;
    Switches switches_;
    struct Read {
        std::uint64_t decode_ns;
        std::optional<std::uint32_t> mark;
    };
    std::map<std::size_t, Read> read_;  // by frame, those `marks` decoded
    ForcedPermissions forced_{core_};
    permissions::Monitor monitor_{forced_, forced_, Clock(), false};
};

// Logs (stderr) and answers (stdout) reach the test on one pipe: each is
// written whole under one lock, since a log line written in the middle of a
// long answer made the answer unreadable.
std::mutex output_mutex;

void put_answer(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::cout << line << std::endl;
}

class WholeLineSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t out;
        formatter_->format(msg, out);
        std::lock_guard lock(output_mutex);
        std::cerr.write(out.data(), static_cast<std::streamsize>(out.size()));
        std::cerr.flush();
    }
    void flush_() override {}
};

int run_node(Switches switches) {
    spdlog::register_logger(std::make_shared<spdlog::logger>("corvane", std::make_shared<WholeLineSink>()));
    log::init();
    permissions::READY.store(true);
    Runtime runtime(1);  // one worker, as the program has
    const char* real_time = std::getenv("CORVANE_TEST_REAL_TIME");
    if (real_time && std::string_view(real_time) == "1") switches.system_clock = true;
    auto time = switches.system_clock ? nullptr : std::make_shared<ManualTime>();
    const char* from_env = std::getenv("CORVANE_TEST_ADDRESS");
    const std::string address = from_env ? from_env : "127.0.0.1";
    // A node never signs in beyond loopback: without a test relay it gets a
    // port where nothing listens.
    ::setenv("CORVANE_RELAY_URL", "ws://127.0.0.1:9/v2/connect", 0);
    // Connections leave from the listening address, as on a computer with one.
    protocol::set_outgoing_address(asio::ip::make_address_v4(address));
    auto record = std::make_shared<fakes::Record>();
    auto displays = std::make_shared<Displays>(record);
    lib::Setup setup{time ? Clock(time) : Clock(), std::nullopt, IpAddress::parse(address)};
    if (switches.x11 || switches.screen) setup.neighbours.shell = std::make_shared<FrameArrivals>(record);
    if (switches.x11)
        setup.neighbours.clipboard = std::make_shared<CountedClipboard>(setup.neighbours.clipboard, record);
    else setup.neighbours.clipboard = std::make_shared<fakes::Clipboard>(record);
    if (switches.real_input) lib::use_input_sharing(setup.neighbours, {.display = {}, .clock = Clock()});
    else setup.neighbours.input = displays;
    const char* discovery = std::getenv("CORVANE_TEST_DISCOVERY");
    if (discovery && std::string_view(discovery) == "1") {
        // Beacons and mDNS never leave a simulated computer.
        if (!std::getenv("CORVANE_TESTHOST")) {
            put_answer(answer(fail("discovery runs only inside a simulated computer")));
            return 1;
        }
    } else {
        setup.neighbours.discovery = lib::no_discovery();
    }
    auto app = block_on(runtime.executor(), lib::create(runtime.executor(), std::move(setup)));
    if (!app) {
        put_answer(answer(unexpected(app.error())));
        return 1;
    }
    auto core = app->core;
    if (auto started = app->start(); !started) {
        put_answer(answer(started));
        return 1;
    }
    // Every permission is granted from the start.
    if (switches.real_input) core->input().start();
    if (switches.x11) core->clipboard().start();
    Node node(time, *app, record, displays, address, switches);
    put_answer(answer({}));  // ready
    std::string line;
    while (std::getline(std::cin, line)) {
        auto command = codec::parse_json(line);
        if (!command) {
            put_answer(answer(unexpected(command.error())));
            continue;
        }
        if (text_of(*command, "cmd") == "quit") break;
        put_answer(node.handle(*command));
    }
    core->discovery().shutdown();
    core->quit();
    core->input().stop();
    core->clipboard().stop();
    runtime.stop();
    return 0;
}

}  // namespace
}  // namespace corvane::network

int main(int argc, char** argv) {
    corvane::network::Switches switches;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--x11") switches.x11 = true;
        else if (arg == "--real-input") switches.real_input = true;
        else if (arg == "--system-clock") switches.system_clock = true;
        else if (arg == "--lan") switches.lan = true;
        else if (arg == "--screen") switches.screen = true;
        else {
            std::cerr << "unknown switch " << arg << std::endl;
            return 2;
        }
    }
    return corvane::network::run_node(switches);
}
