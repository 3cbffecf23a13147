#pragma once
// AppCore: the one application core of the process. It owns the saved state,
// the peer table and its companion tables, the joins, the runtime status and
// the signals by which the long-running tasks wake each other, and it is
// shared by reference count with every task and thread.
//
// Locks: one plain (non-async) lock per concern, never held across a
// suspension point. An operation takes one lock at a time, copies what it
// needs and releases it before taking the next one or waiting. Where locks
// nest the order is: peer table (read) before the saved state before the
// pause table (the snapshot); saved state before the static key; input
// routing state before any core lock. The snapshot takes the core's locks
// itself, so no caller may hold one.

#include <utility>  // before Asio, for g++ 12 coroutines

#include "base/async/async.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "core/group.hpp"
#include "core/guarded.hpp"
#include "core/join.hpp"
#include "core/layout.hpp"
#include "core/presence.hpp"
#include "core/ui_records.hpp"
#include "discovery/discovery.hpp"
#include "input/input.hpp"
#include "model/codec/json_value.hpp"
#include "model/peer.hpp"
#include "model/records.hpp"
#include "model/settings.hpp"
#include "network/network.hpp"
#include "protocol/keys.hpp"
#include "protocol/wire/message.hpp"
#include "relay/client.hpp"
#include "storage/state.hpp"
#include "windows/windows.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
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

// What AppCore::create needs. Tests set the data directory (instead of
// CORVANE_DATA_DIR) and a manual clock.
struct CoreOptions {
    windows::AppHandle app;
    asio::any_io_executor executor;
    Clock clock;
    std::optional<std::filesystem::path> data_dir;
    // Where the TCP listener and the UDP socket are bound; all IPv4
    // interfaces when absent (tests keep to loopback).
    std::optional<asio::ip::address_v4> bind_address = std::nullopt;
};

class AppCore;

struct CreatedCore {
    std::shared_ptr<AppCore> core;
    // Bound (always present after a successful create), not stored in the
    // core: AppCore::start hands it to the accept loop. Optional only so that
    // the record can be made empty, as a task's result must.
    std::optional<asio::ip::tcp::acceptor> listener;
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
using PauseTable = std::map<std::string, PauseReport, std::less<>>;
using LanFailureTable = std::map<std::string, LanFailure, std::less<>>;

class AppCore : public std::enable_shared_from_this<AppCore> {
    struct Key {};

public:
    // ------------------------------------------------------------ creation
    // implemented in core/app_core.cpp

    // AppCore::new: the state file (created when missing), the display list,
    // migration (saved when it changed anything), the static key ("saved
    // Corvane private key is invalid"), the TCP listener and the UDP socket
    // on 0.0.0.0 with system-chosen ports, the relay client, a fresh
    // real-time session id. The first failure ends it.
    static Task<Result<CreatedCore>> create(CoreOptions options);

    // Logs the message as a warning, keeps it as the last error and emits the snapshot.
    void set_error(std::string message);
    void set_error(std::string_view message) { set_error(std::string(message)); }
    void set_error(const char* message) { set_error(std::string(message)); }

    // ------------------------------------------------------------ accessors
    // implemented in core/app_core.cpp

    [[nodiscard]] DeviceIdentity identity() const;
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
    // (fallback, video) of the group's policy; both off without a group or policy.
    [[nodiscard]] group::EffectivePolicy internet_policy() const;
    // A member other than this computer, not tombstoned, whose id matches its key.
    [[nodiscard]] std::optional<GroupMember> trusted_member(std::string_view device_id) const;
    [[nodiscard]] bool is_trusted_member_key(std::string_view device_id, std::span<const std::uint8_t> key) const;
    [[nodiscard]] std::vector<TrustedPeer> trusted_peers() const;
    // Replaces the lease id whose screen view runs over the relay.
    void note_relay_video_stream(std::string lease_id);
    [[nodiscard]] bool is_quitting() const { return quitting.load(std::memory_order_acquire); }

    // A new static key pair and device id, saved; the state and the static key
    // change only when the save succeeds. Moves the group-change counter.
    Status rotate_device_key();
    // The same, but only while this computer is in no group: the test and the
    // change happen under one hold of the state lock, so a join decision
    // applied in between cannot leave this computer in a group whose entry
    // for it holds the old key. InGroup changes nothing.
    Result<KeyRotation> rotate_device_key_outside_group();

    // Moves the group-change counter and wakes its waiters.
    void note_group_change();

    // Runs a task detached on the core's executor and keeps the core alive
    // until it ends: make(core) gives the task, for example
    //   spawn([id](AppCore& c) { return c.forget_member(id); });
    template <typename F>
    void spawn(F make) {
        spawn_detached(executor, keep_alive(shared_from_this(), std::move(make)));
    }

    // ------------------------------------------------------------ view state
    // implemented in core/snapshot.cpp

    // Drops expired join requests first, so it is not const.
    [[nodiscard]] AppSnapshot snapshot();
    // The smallest id among the members the snapshot shows online.
    [[nodiscard]] std::optional<std::string> coordinator_id() const;
    void emit_snapshot();
    // Records this computer's input route towards target_id (its own id: home).
    void set_route(const std::string& target_id);

    // ------------------------------------------------------------ LAN presence
    // implemented in core/lan.cpp

    [[nodiscard]] bool is_lan_fresh(std::string_view device_id) const;
    [[nodiscard]] bool lan_failure_active(std::string_view device_id) const;
    [[nodiscard]] std::optional<PeerEndpoint> endpoint(std::string_view device_id) const;
    // Where to open a local connection to a trusted member (with the group's key).
    [[nodiscard]] std::optional<PeerEndpoint> member_lan_endpoint(std::string_view device_id) const;
    // The main place, then a differing alternate place.
    [[nodiscard]] std::vector<PeerEndpoint> member_probe_targets(std::string_view device_id) const;

    void note_discovered_peer(PeerEndpoint endpoint);
    void note_authenticated_peer(PeerEndpoint endpoint);
    // `device_id` is the id of `static_key`.
    void note_authenticated_lan_contact(std::string_view device_id, const protocol::Key32& static_key,
                                        const IpAddress& address);
    bool mark_lan_authenticated(const std::string& device_id, const LanAddress& target, std::uint32_t latency_ms);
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

    // ------------------------------------------------------------ start and relay host
    // implemented in core/start.cpp

    // Accept loop, relay client, relay heartbeat, local discovery, permission
    // monitor, then a snapshot. Returns the first failure.
    Status start(asio::ip::tcp::acceptor listener);

    // CORVANE_RELAY_URL when set and valid Unicode, else the relayUrl setting.
    [[nodiscard]] std::string relay_url() const;
    [[nodiscard]] bool relay_wanted() const;
    [[nodiscard]] bool relay_allowed_for(network::ConnectPurpose purpose) const;
    void relay_session_ready(const std::string& peer_id);
    void relay_presence_changed(const std::string& peer_id, bool online);
    void relay_network_changed(const relay::NetworkChange& change);
    // A stream a member opened through the relay: served like an accepted
    // connection, in a task of its own.
    void relay_incoming_pipe(relay::IncomingPipe incoming);
    [[nodiscard]] ConnectionPath connection_path(std::string_view device_id) const;
    // Clears the relay hold only when it still holds exactly this instant.
    void clear_relay_hold(MonoTime hold);
    [[nodiscard]] bool is_sharing_paused(std::string_view device_id) const;
    void clear_error_prefix(std::string_view prefix);

    // ------------------------------------------------------------ joins (developer E)
    // implemented in core/join.cpp

    Task<Status> request_join(std::string peer_id, std::optional<std::string> group_id);
    Status add_pending_join(JoinRequest request, PeerEndpoint reply);
    void expire_requests();
    Task<Status> respond_to_join(std::string request_id, bool approved);
    // The user-interface command around respond_to_join: the answer, then the
    // approval popup and main window adjustments. None or the error text.
    Task<std::optional<std::string>> respond_to_join_command(std::string request_id, bool approved);
    // A JoinDecision from the local network whose sender matched the channel.
    Task<Status> accept_join_decision(protocol::JoinDecision decision, protocol::Key32 channel_key);

    // ------------------------------------------------------------ applying groups (developer E)
    // implemented in core/apply.cpp

    Task<Result<SyncFollowUp>> apply_group_package(GroupPackage package, bool is_update);
    // Ends this computer's remote view when Internet video is no longer allowed
    // and the view runs over the relay.
    Task<void> revoke_relay_video(std::string reason);

    // ------------------------------------------------------------ leaving and removal (developer F)
    // implemented in core/membership.cpp

    Task<Status> disconnect_group();
    Task<Status> leave_group_locally();
    Task<Status> remove_group_member(std::string device_id);
    Task<void> forget_member(std::string device_id);
    // Sends the removal notice in a detached task.
    void send_removal_notice(PeerEndpoint endpoint, GroupPackage package);
    // A tombstoned computer reached this one: a removal notice, at most once per 30 s.
    void notice_removed_contact(const protocol::Key32& peer_key, PeerEndpoint endpoint);
    // An accepted MemberLeft from the channel's own device.
    Task<Status> record_member_left(protocol::MemberLeft message);

    // ------------------------------------------------------------ group and settings commands (developer F)
    // implemented in core/commands.cpp

    Task<Status> rename_group(std::string name);
    Task<Status> rename_device(std::string name);
    Task<Status> update_layout(std::vector<LayoutNode> layout);
    Task<Status> update_settings(codec::JsonValue patch);
    Task<Status> update_group_settings(GroupSettingsPatch patch);
    // The argument of update_group_settings as the shell reads it: an object
    // with at most its two keys (any other key is refused) or an array of the
    // two values.
    static Result<GroupSettingsPatch> read_group_settings_patch(const codec::JsonValue& argument);

    // ------------------------------------------------------------ remote-view leases (developer F)
    // implemented in core/leases.cpp

    Task<void> grant_video(std::string lease_id, std::string viewer_device_id, std::string target_device_id);
    Task<void> revoke_video(std::string reason);
    void apply_video_lease(protocol::VideoLease lease);
    void apply_video_revocation(std::string_view lease_id);
    void set_video_fullscreen(bool fullscreen);
    Task<void> propose_video(std::string target_device_id);
    // The command: revokes with "Remote preview was closed".
    Task<void> stop_video_lease();

    // ------------------------------------------------------------ fields

    AppCore(Key, CoreOptions options, storage::StateStore store, storage::PersistedState state,
            protocol::PrivateKey static_key, std::shared_ptr<asio::ip::udp::socket> udp, std::uint16_t listening_port);
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;

    // Saved state and identity.
    const windows::AppHandle app;
    const storage::StateStore store;
    const Clock clock;                     // every wall and monotonic time of the core
    const asio::any_io_executor executor;  // detached tasks run here
    // The state lock; a change is saved before the lock is released.
    Guarded<storage::PersistedState> state;
    // Always the decoded private key of `state`; replaced whole under the write lock.
    Guarded<std::shared_ptr<const protocol::PrivateKey>, std::shared_mutex> static_key;

    // Sockets and relay.
    const std::shared_ptr<asio::ip::udp::socket> udp;  // held for its port only
    const std::uint16_t listening_port;
    const std::uint16_t udp_port;
    const std::shared_ptr<relay::RelayClient> relay_client;
    // While in the future the relay stays wanted although fallback is off.
    Guarded<std::optional<MonoTime>> relay_hold;

    // Peers and presence.
    Guarded<PeerTable, std::shared_mutex> peers;
    Guarded<PauseTable, std::shared_mutex> peer_pauses;
    Guarded<LanFailureTable> lan_failures;
    Guarded<AntiEntropyLimiter> anti_entropy;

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
    network::RealtimeLinks realtime_links;
    std::atomic<bool> reclaim_input{false};

    // Clipboard and screen view.
    Guarded<std::optional<std::string>> clipboard_hash;
    Guarded<std::optional<std::string>> relay_video_lease;

    // Discovery and lifetime.
    Guarded<std::optional<discovery::DiscoveryHandle>> discovery_handle;
    // Only grows; note_group_change() increments it and wakes every thread
    // waiting on it (group_changes.wait(seen)).
    std::atomic<std::uint64_t> group_changes{0};
    // Wakes the LAN heartbeat at once (one permit).
    Notify heartbeat_wake;
    std::atomic<bool> quitting{false};

    // ------------------------------------------------------------ peer connections (developer G)

    // Held input per controlling member and the clipboard order per origin.
    network::ReceiveState receiving;

private:
    Result<KeyRotation> rotate_key(bool only_outside_group);
    // How a member other than this computer is reached now: the LAN when its
    // peer-table entry holds the member's key and is fresh, else the relay.
    [[nodiscard]] ConnectionPath member_path(const PeerTable& table, const GroupMember& member, MonoTime now) const;

    template <typename F>
    static Task<void> keep_alive(std::shared_ptr<AppCore> self, F make) {
        co_await make(*self);
    }
};

}  // namespace corvane::core
