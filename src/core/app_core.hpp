#pragma once
// AppCore: the one application core of the process. It owns the saved state,
// the peer table and its companion tables, the joins, the runtime status and
// the signals by which the long-running tasks wake each other, and it is
// shared by reference count with every task and thread. It reaches its
// neighbours only through the interfaces of core/services.hpp, handed to it
// at creation; it knows nothing of sockets beyond binding its two at start.
//
// Locks: one plain (non-async) lock per concern, never held across a
// suspension point. An operation takes one lock at a time, copies what it
// needs and releases it before taking the next one or waiting. Where locks
// nest the order is: peer table (read) before the saved state before the
// pause table (the snapshot); the runtime record before the saved state;
// saved state before the static key; input routing state before any core
// lock. The snapshot takes the core's locks itself, so no caller may hold one.

#include "base/async/sync.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "core/group.hpp"
#include "core/guarded.hpp"
#include "core/join.hpp"
#include "core/layout.hpp"
#include "core/presence.hpp"
#include "core/services.hpp"
#include "core/trust.hpp"
#include "core/ui_records.hpp"
#include "input/held.hpp"
#include "input/routing/receive.hpp"
#include "model/codec/json_value.hpp"
#include "model/peer.hpp"
#include "model/records.hpp"
#include "model/settings.hpp"
#include "protocol/keys.hpp"
#include "protocol/wire/message.hpp"
#include "protocol/wire/realtime.hpp"
#include "storage/state.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {

// What AppCore::create needs besides the executor its tasks run on. Tests set
// the data directory (instead of CORVANE_DATA_DIR) and a manual clock.
struct CoreOptions {
    Clock clock;
    std::optional<std::filesystem::path> data_dir;
    // Where the TCP listener and the UDP socket are bound (IPv4); all
    // interfaces when absent (tests keep to loopback).
    std::optional<IpAddress> bind_address;
    CoreServices services;
};

class AppCore;
struct UdpSocket;  // core/sockets.hpp

struct CreatedCore {
    std::shared_ptr<AppCore> core;
    // Bound, not stored in the core: AppCore::start hands it to the accept loop.
    ListenerPtr listener;
};

// This computer's identity and a shared reference to its static private key,
// as the relay signs in with them.
struct DeviceCredentials {
    DeviceIdentity identity;
    std::shared_ptr<const protocol::PrivateKey> private_key;
};

// One trusted member as the relay needs it.
struct TrustedPeer {
    std::string device_id;
    std::string public_key;
    friend bool operator==(const TrustedPeer&, const TrustedPeer&) = default;
};

// What the relay client's network watcher saw: a wake from sleep, or a change
// of the interfaces, with or without an address gone.
struct NetworkChange {
    bool resumed = false;
    bool lost_address = false;
};

enum class KeyRotation { Rotated, InGroup };

// What the caller of apply_group_package sends afterwards.
enum class SyncFollowUp : std::uint8_t { Nothing = 0, ReplyToSender = 1, BroadcastToGroup = 2 };

// The runtime record.
struct RuntimeInternal {
    std::map<std::string, InputRoute> routes;  // by source device id
    std::optional<protocol::VideoLease> video_lease;
    std::optional<std::string> last_error;
    // Recent real-time sessions and sequences per sender.
    protocol::RealtimeSequences realtime_sequences;
};

using PeerTable = std::map<std::string, PeerEndpoint, std::less<>>;

// How a peer record's place is known: it answered there, or the computer
// told it (the reply ports of its messages).
enum class PlaceProof { Reached, Told };
using PauseTable = std::map<std::string, PauseReport, std::less<>>;
using LanFailureTable = std::map<std::string, LanFailure, std::less<>>;

// The newest clipboard bundle applied from one origin member.
struct AppliedClipboard {
    std::uint64_t created_at_ms = 0;  // the origin's clock
    MonoTime applied_at{};            // this computer's
};

// What the receiving side of the connections keeps, each part behind its own
// lock. clipboard_newest is read right before a received bundle is written
// and set once it is (the clipboard writes on a thread of its own).
struct ReceiveState {
    // Keys and buttons injected for each controlling member.
    Guarded<input::HeldInputTable> held_input;
    // Wheel points of each macOS member not yet worth a notch here.
    Guarded<std::map<std::string, input::routing::WheelRemainder, std::less<>>> wheel_remainder;
    Guarded<std::map<std::string, AppliedClipboard, std::less<>>> clipboard_newest;
    // When a member's screenshot shortcut was last pressed here.
    Guarded<std::optional<MonoTime>> last_screenshot;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
    struct Key {};

public:
    // ------------------------------------------------------------ creation (core/app_core.cpp)

    // The state file (created when missing), the display list, migration
    // (saved when it changed anything), the static key ("saved Corvane private
    // key is invalid"), the TCP listener and the UDP socket with
    // system-chosen ports, a fresh real-time session id. The first failure
    // ends it.
    static Task<Result<CreatedCore>> create(asio::any_io_executor executor, CoreOptions options);

    // The neighbours the core was created with.
    [[nodiscard]] PeerTransport& transport() const { return *services_.transport; }
    [[nodiscard]] Shell& shell() const { return *services_.shell; }
    [[nodiscard]] Discovery& discovery() const { return *services_.discovery; }
    [[nodiscard]] Input& input() const { return *services_.input; }
    [[nodiscard]] Clipboard& clipboard() const { return *services_.clipboard; }
    [[nodiscard]] Viewer& viewer() const { return *services_.viewer; }
    [[nodiscard]] Relay& relay() const { return *services_.relay; }
    [[nodiscard]] Permissions& permissions() const { return *services_.permissions; }
    // Where the core's detached tasks run.
    [[nodiscard]] const asio::any_io_executor& executor() const;

    // Logs the message as a warning, keeps it as the last error and emits the snapshot.
    void set_error(std::string message);
    void set_error(std::string_view message) { set_error(std::string(message)); }
    void set_error(const char* message) { set_error(std::string(message)); }
    void clear_error_prefix(std::string_view prefix);

    // Runs a task detached on the core's executor and keeps the core alive
    // until it ends: make(core) gives the task, for example
    //   spawn([id](AppCore& c) { return c.forget_member(id); });
    void spawn(std::function<Task<void>(AppCore&)> make);

    // ------------------------------------------------------------ accessors (core/app_core.cpp)

    [[nodiscard]] DeviceIdentity identity() const;
    // This computer's device id now, or one it had earlier in this process:
    // its advertisements under an old key may still come back after a rotation.
    [[nodiscard]] bool is_own_device(std::string_view device_id) const;
    // The saved settings; sharingPaused reads true while permissions are missing.
    [[nodiscard]] AppSettings settings() const;
    // settings().sharing_paused, without copying the settings.
    [[nodiscard]] bool sharing_paused() const;
    // This computer as a member: online, paused as settings() reads it, last seen 0.
    [[nodiscard]] GroupMember local_member() const;
    // A copy of the saved group, whether or not its secret decodes.
    [[nodiscard]] std::optional<GroupState> group_state() const;
    // The saved group with its decoded secret; none without a group or when
    // the saved secret does not decode.
    [[nodiscard]] std::optional<GroupPackage> group_package() const;
    [[nodiscard]] std::optional<Bytes> group_secret() const;
    // The other members' ids in member order; empty without a group.
    [[nodiscard]] std::vector<std::string> group_member_ids() const;
    // Any member of the saved group, this computer's own entry included.
    [[nodiscard]] bool is_group_member(std::string_view device_id) const;
    // The package as a GroupSync from this computer.
    [[nodiscard]] protocol::WireMessage group_sync_of(GroupPackage package) const;
    // The saved group as a GroupSync; none without a group package.
    [[nodiscard]] std::optional<protocol::WireMessage> group_sync_message() const;
    [[nodiscard]] DeviceCredentials device_credentials() const;
    // A copy of the current static private key.
    [[nodiscard]] protocol::PrivateKey static_private_key() const;
    // (fallback, video) of the group's policy; both off without a group or policy.
    [[nodiscard]] group::EffectivePolicy internet_policy() const;
    // A member other than this computer, not tombstoned, whose id matches its key.
    [[nodiscard]] std::optional<GroupMember> trusted_member(std::string_view device_id) const;
    // The trusted member with this id whose recorded key is `key`.
    [[nodiscard]] std::optional<GroupMember> member_with_key(std::string_view device_id,
                                                             std::span<const std::uint8_t> key) const;
    [[nodiscard]] bool is_trusted_member_key(std::string_view device_id, std::span<const std::uint8_t> key) const;
    // The trust checks (core/trust.hpp) of a received message against this
    // computer's state now; none when it may be handed on.
    [[nodiscard]] std::optional<trust::Refusal> refusal_of(const protocol::WireMessage& message,
                                                           const trust::Sender& sender) const;
    [[nodiscard]] std::vector<TrustedPeer> trusted_peers() const;
    // Replaces the lease id whose screen view runs over the relay.
    void note_relay_video_stream(std::string lease_id);
    // Clears that record when it names this lease.
    void clear_relay_video_stream(std::string_view lease_id);
    [[nodiscard]] bool is_quitting() const { return quitting.load(std::memory_order_acquire); }
    // Sets quitting, which ends the loops of the core's tasks at their next
    // pass, and wakes the heartbeat now: its task would otherwise hold the
    // core until its next pass.
    void quit();
    // "Complete system permissions before using Corvane" while permissions are missing.
    [[nodiscard]] Status require_permissions() const;

    // A new static key pair and device id, saved; the state and the static key
    // change only when the save succeeds. Moves the group-change counter.
    Status rotate_device_key();
    // The same, but only while this computer is in no group: the test and the
    // change happen under one hold of the state lock, so a join decision
    // applied in between cannot leave this computer in a group whose entry
    // for it holds the old key. InGroup changes nothing.
    Result<KeyRotation> rotate_device_key_outside_group();

    // What a change of the saved state does with the state file.
    enum class Save : std::uint8_t {
        // Written when the change changed something; a failed write keeps
        // the change in memory, and the next successful save brings it to
        // the disk (every save writes the whole state).
        IfChanged,
        // Likewise, but written even when the change changed nothing.
        Always,
        // Written before anyone sees it; a failed write drops the change.
        OrDrop,
    };

    // The one way the saved state changes: under the change lock (one change
    // at a time), `change` edits a copy of the state and returns a Result.
    // When it fails, nothing changes. Otherwise the copy becomes the saved
    // state and is written to the state file as `save` says; a failed write
    // is the error returned. Readers of the state wait only for the copy and
    // the exchange, never for the disk.
    template <typename Change>
    auto update_state(Change&& change, Save save = Save::IfChanged)
        -> decltype(change(std::declval<storage::PersistedState&>())) {
        std::lock_guard one_change(change_mutex_);
        storage::PersistedState copy = state.with([](const storage::PersistedState& s) { return s; });
        auto result = std::forward<Change>(change)(copy);
        if (!result) return result;
        if (auto written = commit_state(std::move(copy), save); !written)
            return unexpected(std::move(written).error());
        return result;
    }

    // Moves the group-change counter and wakes its waiters.
    void note_group_change();
    // Local discovery runs; the snapshot shows it from now on.
    void note_discovery_active();

    // ------------------------------------------------------------ view state (core/snapshot.cpp)

    // Drops expired join requests first, so it is not const.
    [[nodiscard]] AppSnapshot snapshot();
    // The smallest id among the members the snapshot shows online.
    [[nodiscard]] std::optional<std::string> coordinator_id() const;
    // Builds the snapshot and sends it when it differs from the last one
    // sent in more than the ages, which move with the clock alone.
    void emit_snapshot();
    // Records this computer's input route towards target_id (its own id: home).
    void set_route(const std::string& target_id);

    // ------------------------------------------------------------ LAN presence (core/lan.cpp)

    [[nodiscard]] bool is_lan_fresh(std::string_view device_id) const;
    [[nodiscard]] bool lan_failure_active(std::string_view device_id) const;
    [[nodiscard]] std::optional<PeerEndpoint> endpoint(std::string_view device_id) const;
    // Where to open a local connection to a trusted member (with the group's key).
    [[nodiscard]] std::optional<PeerEndpoint> member_lan_endpoint(std::string_view device_id) const;
    // The main place, then a differing alternate place.
    [[nodiscard]] std::vector<PeerEndpoint> member_probe_targets(std::string_view device_id) const;

    void note_discovered_peer(PeerEndpoint endpoint);
    // A computer that just proved its key: its record replaces the entry.
    // A place that a member only told (the reply ports of its messages) is
    // taken once it answers, while the place it was known at still does.
    // True when such a place is to be probed at once, which a member's
    // messages may ask at most once a heartbeat period (kToldProbeInterval).
    bool note_authenticated_peer(PeerEndpoint endpoint, PlaceProof proof = PlaceProof::Reached);
    // `device_id` is the id of `static_key`.
    void note_authenticated_lan_contact(std::string_view device_id, const protocol::Key32& static_key,
                                        const IpAddress& address);
    // The member answered at `target`, which becomes its place; without a
    // latency (a connection, not a heartbeat) the last one measured stays.
    bool mark_lan_authenticated(const std::string& device_id, const LanAddress& target,
                                std::optional<std::uint32_t> latency_ms);
    bool mark_peer_alive(const std::string& device_id, std::uint32_t latency_ms);
    void record_lan_failure(const std::string& device_id);
    void mark_all_lan_stale();
    void note_authenticated_pause(const std::string& device_id, std::optional<bool> paused);
    void apply_authenticated_heartbeat(const std::string& device_id, std::optional<bool> paused,
                                       std::vector<DisplayInfo> displays);
    // A member that just became LAN-fresh gets a pulse and a group push.
    void after_lan_authenticated(const std::string& device_id, bool was_fresh);
    // A group push to the member unless one went within 30 s.
    void request_anti_entropy(const std::string& device_id);
    // The push task: one GroupSync to the peer; a failure frees its limiter entry.
    Task<void> anti_entropy_push(GroupPackage package, std::string peer_id);

    // The edge pulse towards a member of the group; nothing for a non-member.
    void show_connection_pulse(const std::string& peer_id, const std::string& peer_name);
    // Puts a computer's display list into the saved layout; true when it changed.
    Result<bool> apply_display_topology(std::string_view device_id, std::vector<DisplayInfo> displays);
    [[nodiscard]] Direction direction_to(std::string_view peer_id) const;
    [[nodiscard]] Direction clipboard_direction_to(std::string_view peer_id) const;

    // ------------------------------------------------------------ start, relay host, paths (core/start.cpp)

    // Accept loop, relay client, relay heartbeat, local discovery, permission
    // monitor, then a snapshot. Returns the first failure.
    Status start(ListenerPtr listener);

    // CORVANE_RELAY_URL when set and valid Unicode, else the relayUrl setting.
    [[nodiscard]] std::string relay_url() const;
    [[nodiscard]] bool relay_wanted() const;
    [[nodiscard]] bool relay_allowed_for(ConnectPurpose purpose) const;
    void relay_session_ready(const std::string& peer_id);
    void relay_presence_changed(const std::string& peer_id, bool online);
    void relay_network_changed(NetworkChange change);
    // A stream a member opened through the relay: served like an accepted
    // connection, in a task of its own.
    void relay_incoming_pipe(std::string peer_id, relay::RelayPipe pipe);
    [[nodiscard]] ConnectionPath connection_path(std::string_view device_id) const;
    // Clears the relay hold only when it still holds exactly this instant.
    void clear_relay_hold(MonoTime hold);
    [[nodiscard]] bool is_sharing_paused(std::string_view device_id) const;

    // ------------------------------------------------------------ injected input (core/start.cpp)

    // Releases, newest first, every key and button injected for other computers.
    void release_all_injected();
    // The same for what `member_id` pressed through `connection_id`; what a
    // newer connection of that member pressed stays.
    void release_injected_for_connection(std::string_view member_id, std::string_view connection_id);

    // ------------------------------------------------------------ joins (core/join.cpp)

    Task<Status> request_join(std::string peer_id, std::optional<std::string> group_id);
    // A request received here, waiting for this user's answer; the approval
    // popup opens for a new or repeated one, not for a replacement.
    Result<Admitted> add_pending_join(JoinRequest request, PeerEndpoint reply);
    void expire_requests();
    Task<Status> respond_to_join(std::string request_id, bool approved);
    // The user-interface command around respond_to_join: the answer, then the
    // approval popup and main window adjustments. None or the error text.
    Task<std::optional<std::string>> respond_to_join_command(std::string request_id, bool approved);
    // A JoinDecision from the local network whose sender matched the channel.
    Task<Status> accept_join_decision(protocol::JoinDecision decision, protocol::Key32 channel_key);

    // ------------------------------------------------------------ applying groups (core/apply.cpp)

    Task<Result<SyncFollowUp>> apply_group_package(GroupPackage package, bool is_update);
    // Ends this computer's remote view when Internet video is no longer allowed
    // and the view runs over the relay.
    Task<void> revoke_relay_video(std::string reason);
    // The saved group as GroupSync to every other member; nothing without a group.
    Task<void> broadcast_group();

    // ------------------------------------------------------------ leaving and removal (core/membership.cpp)

    Task<Status> disconnect_group();
    Task<Status> leave_group_locally();
    Task<Status> remove_group_member(std::string device_id);
    Task<void> forget_member(std::string device_id);
    // Sends the removal notice in a detached task.
    void send_removal_notice(PeerEndpoint endpoint, GroupPackage package);
    // A tombstoned computer reached this one: a removal notice, at most once per 30 s.
    void notice_removed_contact(const protocol::Key32& peer_key, PeerEndpoint endpoint);
    // A MemberLeft from the channel's own device, whose proved key is `key`:
    // the member with that id and key is removed; whether one was.
    Task<Result<bool>> record_member_left(protocol::MemberLeft message, protocol::Key32 key);

    // ------------------------------------------------------------ group and settings commands (core/commands.cpp)

    Task<Status> rename_group(std::string name);
    Task<Status> rename_device(std::string name);
    Task<Status> update_layout(std::vector<LayoutNode> layout);
    Task<Status> update_settings(codec::JsonValue patch);
    Task<Status> update_group_settings(GroupSettingsPatch patch);
    // The argument of update_group_settings as the shell reads it: an object
    // with at most its two keys (any other key is refused) or an array of the
    // two values.
    static Result<GroupSettingsPatch> read_group_settings_patch(const codec::JsonValue& argument);

    // ------------------------------------------------------------ remote-view leases (core/leases.cpp)

    Task<void> grant_video(std::string lease_id, std::string viewer_device_id, std::string target_device_id);
    Task<void> revoke_video(std::string reason);
    void apply_video_lease(protocol::VideoLease lease);
    void apply_video_revocation(std::string_view lease_id);
    void set_video_fullscreen(bool fullscreen);
    Task<void> propose_video(std::string target_device_id);
    // The command: revokes with "Remote preview was closed".
    Task<void> stop_video_lease();

    // ------------------------------------------------------------ fields

    AppCore(Key, asio::any_io_executor executor, CoreOptions options, storage::StateStore store,
            storage::PersistedState state, protocol::PrivateKey static_key, std::shared_ptr<const UdpSocket> udp,
            std::uint16_t listening_port, std::uint16_t udp_port);
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;
    ~AppCore();

    // Saved state and identity.
    const storage::StateStore store;
    const Clock clock;  // every wall and monotonic time of the core
    // The state lock. Product code changes the state only with update_state.
    Guarded<storage::PersistedState> state;
    // Always the decoded private key of `state`; replaced whole under the write lock.
    Guarded<std::shared_ptr<const protocol::PrivateKey>, std::shared_mutex> static_key;

    // Sockets.
    const std::shared_ptr<const UdpSocket> udp;  // held for its port only
    const std::uint16_t listening_port;
    const std::uint16_t udp_port;
    // While in the future the relay stays wanted although fallback is off.
    Guarded<std::optional<MonoTime>> relay_hold;

    // Peers and presence.
    Guarded<PeerTable, std::shared_mutex> peers;
    Guarded<PauseTable, std::shared_mutex> peer_pauses;
    Guarded<LanFailureTable> lan_failures;
    Guarded<AntiEntropyLimiter> anti_entropy;
    // The probes at once of places that members told.
    Guarded<AntiEntropyLimiter> told_probes{kToldProbeInterval};

    // Joins.
    Guarded<PendingJoins> pending_joins;
    Guarded<OutgoingJoins> outgoing_joins;

    // Runtime status.
    Guarded<RuntimeInternal, std::shared_mutex> runtime;
    std::atomic<std::uint64_t> input_events_sent{0};
    std::atomic<std::uint64_t> input_events_received{0};
    std::atomic<std::uint64_t> pointer_events_injected{0};
    std::atomic<std::uint64_t> video_frames_sent{0};
    std::atomic<std::uint64_t> video_frames_received{0};
    std::atomic<std::uint64_t> last_video_frame_at_ms{0};  // 0: none yet
    std::atomic<bool> discovery_active{false};

    // Real-time input.
    const protocol::SessionId session_id;
    std::atomic<std::uint64_t> next_sequence{1};
    std::atomic<bool> reclaim_input{false};
    // Held input per controlling member and the clipboard order per origin.
    ReceiveState receiving;

    // Clipboard and screen view.
    Guarded<std::optional<std::string>> clipboard_hash;
    Guarded<std::optional<std::string>> relay_video_lease;

    // Lifetime and wake-ups.
    // Only grows; note_group_change() increments it and wakes every thread
    // waiting on it (group_changes.wait(seen)).
    std::atomic<std::uint64_t> group_changes{0};
    // Wakes the LAN heartbeat at once (one permit).
    Notify heartbeat_wake;
    std::atomic<bool> quitting{false};

private:
    Result<KeyRotation> rotate_key(bool only_outside_group);
    // update_state's write and exchange; the change lock is held.
    Status commit_state(storage::PersistedState copy, Save save);
    // How a member other than this computer is reached now: the LAN when its
    // peer-table entry holds the member's key and is fresh, else the relay.
    [[nodiscard]] ConnectionPath member_path(const PeerTable& table, const GroupMember& member, MonoTime now) const;

    const CoreServices services_;
    const std::unique_ptr<const asio::any_io_executor> executor_;
    // Held across a change of the saved state and its write (update_state,
    // key rotation), before the state lock.
    std::mutex change_mutex_;
    // The device ids that key rotations replaced in this process.
    Guarded<std::vector<std::string>> former_ids_;
    // Held from building a snapshot to its emission, so that the last one
    // sent is the newest built; before every lock the snapshot takes.
    std::mutex emission_mutex_;
    // The last snapshot sent, without its ages (emit_snapshot).
    std::optional<AppSnapshot> last_sent_;
};

}  // namespace corvane::core
