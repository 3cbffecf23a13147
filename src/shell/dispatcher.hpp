#pragma once
// The native end of the command bridge: the dispatcher of the seventeen
// commands that the pages send (name matching, argument decoding, the
// permission gate, the operation and its one answer) and the routing of a
// page's request between the shell's own commands, under the access rules,
// and the program's. It calls the group core and the windows only through
// the two interfaces below, so that it runs without a core or a display.
// Threads are not its business: the responder it is given may be called on
// any thread and carries the answer to wherever it belongs.

#include "base/result.hpp"
#include "core/ui_records.hpp"
#include "model/codec/json_value.hpp"
#include "model/records.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {

// One answer: compact JSON text on success, else the failure text.
using Answer = Result<std::string>;
// Takes exactly one answer, on any thread.
using Responder = std::function<void(Answer)>;

// What the commands run of the group core. The asynchronous operations run
// as tasks of their own and call `done` once when they end, on any thread;
// every operation publishes its snapshot itself before it completes.
class CommandCore {
public:
    using Done = std::function<void(Status)>;
    virtual ~CommandCore() = default;

    // The snapshot as compact JSON (drops expired join requests).
    virtual std::string snapshot_json() = 0;
    virtual void request_join(std::string peer_id, std::optional<std::string> group_id, Done done) = 0;
    // The whole answer to a join request, approval window handling included.
    virtual void respond_to_join(std::string request_id, bool approved, Done done) = 0;
    virtual void rename_group(std::string name, Done done) = 0;
    virtual void rename_device(std::string name, Done done) = 0;
    virtual void disconnect_group(Done done) = 0;
    virtual void update_layout(std::vector<LayoutNode> layout, Done done) = 0;
    virtual void update_settings(codec::JsonValue patch, Done done) = 0;
    virtual void update_group_settings(core::GroupSettingsPatch patch, Done done) = 0;
    virtual void remove_group_member(std::string device_id, Done done) = 0;
    // Ends the active remote-view lease, if any; reports no failure.
    virtual void revoke_video(std::string reason, Done done) = 0;
    virtual void set_video_fullscreen(bool fullscreen) = 0;
};

// What the commands run of the windows and the permission monitor.
class CommandShell {
public:
    virtual ~CommandShell() = default;
    virtual void show_main() = 0;
    virtual void hide_main() = 0;
    virtual void hide_approval() = 0;
    // The remote view's new fullscreen state, or "Remote view is not open".
    virtual Result<bool> toggle_pip_fullscreen() = 0;
    virtual void mark_edge_pulse_ready() = 0;
    // The capability request; its failure text passes to the page unchanged.
    virtual Status request_capability(std::string_view capability_id) = 0;
};

// A request of a page: the command, its arguments as JSON text (an object;
// anything else reads as an empty object), the calling window's label.
struct Request {
    std::string_view name;
    std::string_view args;
    std::string_view window;
};

// The outermost message of an operation's error: what the page receives.
std::string error_message(const Error& error);

class Dispatcher {
public:
    explicit Dispatcher(CommandShell& shell) : shell_(shell) {}

    // The core, once start-up has made it; until then the commands that run
    // a core operation are refused.
    void register_core(std::shared_ptr<CommandCore> core);

    // Handles the seventeen command names and answers each exactly once (a
    // synchronous command before returning); false for any other name, which
    // is then left unanswered.
    bool dispatch(const Request& request, const Responder& respond);

private:
    [[nodiscard]] std::shared_ptr<CommandCore> core() const;

    CommandShell& shell_;
    mutable std::mutex mutex_;
    std::shared_ptr<CommandCore> core_;
};

// The shell's own commands that the access rules grant: listening for an
// event and stopping. `handler` is the page's listener id.
class EventSubscriptions {
public:
    virtual ~EventSubscriptions() = default;
    virtual void listen(std::string_view window, std::string event, std::uint64_t handler) = 0;
    virtual void unlisten(std::string_view window, std::string_view event, std::uint64_t handler) = 0;
};

// Serves one request of a page: a shell command under the access rules
// (only for pages on the program's origin: `local_page`), else a program
// command through the dispatcher, else "Command {} not found".
void route(const Request& request, bool local_page, Dispatcher& dispatcher, EventSubscriptions& events,
           const Responder& respond);

}  // namespace corvane::shell
