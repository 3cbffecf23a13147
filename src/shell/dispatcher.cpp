#include "shell/dispatcher.hpp"

#include "config/acl.hpp"
#include "config/config.hpp"
#include "model/codec/codec.hpp"
#include "permissions/permissions.hpp"

#include <algorithm>
#include <array>

namespace corvane::shell {

namespace {

// The update_group_settings arguments read from their text, so that a key
// given twice inside the patch is seen (the tree keeps only the last).
struct GroupSettingsArgs {
    core::GroupSettingsPatch patch;
};

}  // namespace
}  // namespace corvane::shell

template <>
struct corvane::codec::RecordInfo<corvane::shell::GroupSettingsArgs> {
    static constexpr std::string_view name = "GroupSettingsArgs";
    static constexpr auto fields = std::make_tuple(field("patch", &corvane::shell::GroupSettingsArgs::patch));
};

namespace corvane::shell {

namespace {

constexpr std::string_view kGate = "Complete system permissions before using Corvane";
constexpr std::string_view kNull = "null";

enum class Command {
    GetSnapshot,
    RequestJoin,
    RespondToJoin,
    RenameGroup,
    RenameDevice,
    DisconnectGroup,
    UpdateLayout,
    UpdateSettings,
    UpdateGroupSettings,
    RemoveGroupMember,
    StopVideoLease,
    ShowMainWindow,
    HideMainWindow,
    TogglePipFullscreen,
    EdgePulseReady,
    RequestCapability,
    RecheckPermissions,
};

struct Entry {
    std::string_view name;
    Command command;
};
constexpr std::array<Entry, 17> kCommands = {{
    {"get_snapshot", Command::GetSnapshot},
    {"request_join", Command::RequestJoin},
    {"respond_to_join", Command::RespondToJoin},
    {"rename_group", Command::RenameGroup},
    {"rename_device", Command::RenameDevice},
    {"disconnect_group", Command::DisconnectGroup},
    {"update_layout", Command::UpdateLayout},
    {"update_settings", Command::UpdateSettings},
    {"update_group_settings", Command::UpdateGroupSettings},
    {"remove_group_member", Command::RemoveGroupMember},
    {"stop_video_lease", Command::StopVideoLease},
    {"show_main_window", Command::ShowMainWindow},
    {"hide_main_window", Command::HideMainWindow},
    {"toggle_pip_fullscreen", Command::TogglePipFullscreen},
    {"edge_pulse_ready", Command::EdgePulseReady},
    {"request_capability", Command::RequestCapability},
    {"recheck_permissions", Command::RecheckPermissions},
}};

bool permissions_ready() { return permissions::READY.load(std::memory_order_acquire); }

// The argument object of one command, decoded key by key.
class Args {
public:
    Args(std::string_view command, std::string_view text) : command_(command), text_(text) {
        auto parsed = codec::parse_json(text);
        if (parsed && parsed->as_object()) tree_ = std::move(*parsed);
    }

    Result<std::string> text(std::string_view key) const { return typed<std::string>(key); }
    Result<bool> boolean(std::string_view key) const { return typed<bool>(key); }
    Result<std::vector<LayoutNode>> layout(std::string_view key) const { return typed<std::vector<LayoutNode>>(key); }
    Result<std::optional<std::string>> optional_text(std::string_view key) const {
        const auto* value = tree_.get(key);
        if (!value || value->is_null()) return std::optional<std::string>();
        TRY_ASSIGN(auto text, typed<std::string>(key));
        return std::optional<std::string>(std::move(text));
    }
    Result<codec::JsonValue> any(std::string_view key) const {
        TRY_ASSIGN(const auto* value, present(key));
        return *value;
    }
    Result<core::GroupSettingsPatch> group_settings_patch(std::string_view key) const {
        static constexpr std::array<std::string_view, 2> kKeys = {"internetFallbackEnabled", "internetVideoEnabled"};
        TRY_ASSIGN(const auto* value, present(key));
        if (const auto* object = value->as_object())
            for (const auto& [name, _] : *object)
                if (std::find(kKeys.begin(), kKeys.end(), name) == kKeys.end())
                    return invalid(key, fmt::format("unknown field `{}`, {}", name, codec::one_of(kKeys)));
        auto read = codec::from_json<GroupSettingsArgs>(text_);
        if (!read) return invalid(key, read.error().message());
        return read->patch;
    }

private:
    Result<const codec::JsonValue*> present(std::string_view key) const {
        const auto* value = tree_.get(key);
        if (!value) return invalid(key, fmt::format("command {} missing required key {}", command_, key));
        return value;
    }
    template <typename T>
    Result<T> typed(std::string_view key) const {
        TRY_ASSIGN(const auto* value, present(key));
        auto read = codec::from_json_value<T>(*value);
        if (!read) return invalid(key, read.error().message());
        return std::move(read).value();
    }
    Unexpected<Error> invalid(std::string_view key, std::string_view reason) const {
        return failf("invalid args `{}` for command `{}`: {}", key, command_, reason);
    }

    std::string_view command_;
    std::string_view text_;
    codec::JsonValue tree_ = codec::JsonValue::Object{};
};

Answer failed(const Error& error) { return fail(error_message(error)); }

// Answers "null" or the operation's outermost message.
CommandCore::Done answer_status(Responder respond) {
    return [respond = std::move(respond)](Status status) {
        respond(status ? Answer(std::string(kNull)) : failed(status.error()));
    };
}

// Whether a command is refused: the arguments are decoded first, the first
// bad one answers, then the gate applies. A refusal runs nothing of the
// operation.
template <typename... Decoded>
bool refused(const Responder& respond, bool gated, const Decoded&... decoded) {
    const Error* error = nullptr;
    ((error = error ? error : (decoded ? nullptr : &decoded.error())), ...);
    if (error) {
        respond(failed(*error));
        return true;
    }
    if (gated && !permissions_ready()) {
        respond(fail(std::string(kGate)));
        return true;
    }
    return false;
}

void toggle_pip_fullscreen(CommandCore& core, CommandShell& shell, const Responder& respond) {
    auto toggled = shell.toggle_pip_fullscreen();
    if (!toggled) return respond(failed(toggled.error()));
    core.set_video_fullscreen(*toggled);
    respond(std::string(*toggled ? "true" : "false"));
}

void request_join(const Args& args, CommandCore& core, const Responder& respond) {
    auto peer = args.text("peerId");
    auto group = peer ? args.optional_text("groupId") : std::optional<std::string>();
    if (!refused(respond, true, peer, group)) core.request_join(*peer, *group, answer_status(respond));
}

void respond_to_join(const Args& args, CommandCore& core, CommandShell& shell, const Responder& respond) {
    auto id = args.text("requestId");
    auto approved = id ? args.boolean("approved") : false;
    // Denying needs no permissions; approving does. The core closes the
    // approval popup after its own outcomes; a refusal here must too, or a
    // frameless window on top could stay with no way out.
    if (refused(respond, approved && *approved, id, approved)) shell.hide_approval();
    else core.respond_to_join(*id, *approved, answer_status(respond));
}

// The commands that run an operation of the core.
void run_core_command(Command command, const Args& args, CommandCore& core, CommandShell& shell,
                      const Responder& respond) {
    switch (command) {
        case Command::GetSnapshot: return respond(core.snapshot_json());
        case Command::TogglePipFullscreen: return toggle_pip_fullscreen(core, shell, respond);
        case Command::RequestJoin: return request_join(args, core, respond);
        case Command::RespondToJoin: return respond_to_join(args, core, shell, respond);
        case Command::RenameGroup: {
            auto name = args.text("name");
            if (!refused(respond, true, name)) core.rename_group(*name, answer_status(respond));
            return;
        }
        case Command::RenameDevice: {
            auto name = args.text("name");
            if (!refused(respond, true, name)) core.rename_device(*name, answer_status(respond));
            return;
        }
        case Command::DisconnectGroup:
            if (!refused(respond, true)) core.disconnect_group(answer_status(respond));
            return;
        case Command::UpdateLayout: {
            auto layout = args.layout("layout");
            if (!refused(respond, true, layout)) core.update_layout(std::move(*layout), answer_status(respond));
            return;
        }
        case Command::UpdateSettings: {
            auto patch = args.any("patch");
            if (!refused(respond, true, patch)) core.update_settings(std::move(*patch), answer_status(respond));
            return;
        }
        case Command::UpdateGroupSettings: {
            auto patch = args.group_settings_patch("patch");
            if (!refused(respond, true, patch)) core.update_group_settings(*patch, answer_status(respond));
            return;
        }
        case Command::RemoveGroupMember: {
            auto id = args.text("deviceId");
            if (!refused(respond, true, id)) core.remove_group_member(*id, answer_status(respond));
            return;
        }
        case Command::StopVideoLease:
            return core.revoke_video("Remote preview was closed", [respond](Status) { respond(std::string(kNull)); });
        default: return;
    }
}

}  // namespace

std::string error_message(const Error& error) { return error.message(); }

void Dispatcher::register_core(std::shared_ptr<CommandCore> core) {
    std::lock_guard lock(mutex_);
    core_ = std::move(core);
}

std::shared_ptr<CommandCore> Dispatcher::core() const {
    std::lock_guard lock(mutex_);
    return core_;
}

bool Dispatcher::dispatch(const Request& request, const Responder& respond) {
    auto entry =
        std::find_if(kCommands.begin(), kCommands.end(), [&](const Entry& e) { return e.name == request.name; });
    if (entry == kCommands.end()) return false;
    const Command command = entry->command;
    const Args args(entry->name, request.args);

    switch (command) {
        case Command::ShowMainWindow: shell_.show_main(); break;
        case Command::HideMainWindow: shell_.hide_main(); break;
        case Command::EdgePulseReady:
            if (request.window == config::kPulseLabel) shell_.mark_edge_pulse_ready();
            break;
        case Command::RecheckPermissions: permissions::RECHECK.store(true); break;
        case Command::RequestCapability: {
            auto id = args.text("capabilityId");
            if (!id) {
                respond(failed(id.error()));
                return true;
            }
            // The request's own text passes unchanged.
            auto requested = shell_.request_capability(*id);
            if (!requested) {
                respond(fail(requested.error().message()));
                return true;
            }
            permissions::RECHECK.store(true);
            break;
        }
        default: {
            auto core = this->core();
            if (core) run_core_command(command, args, *core, shell_, respond);
            else
                respond(failf("command {} needs the core (managed state `AppCore`), which is not registered yet",
                              entry->name));
            return true;
        }
    }
    respond(std::string(kNull));
    return true;
}

void route(const Request& request, bool local_page, Dispatcher& dispatcher, EventSubscriptions& events,
           const Responder& respond) {
    if (config::is_shell_command(request.name)) {
        if (auto allowed = config::check_shell_command(request.name, request.window, local_page); !allowed)
            return respond(fail(allowed.error().message()));
        const Args args(request.name, request.args);
        auto event = args.text("event");
        if (!event) return respond(failed(event.error()));
        bool listening = request.name == "plugin:event|listen";
        auto handler = codec::from_json_value<std::uint64_t>(
            args.any(listening ? "handler" : "eventId").value_or(codec::JsonValue()));
        if (!handler)
            return respond(failf("invalid args `{}` for command `{}`: {}", listening ? "handler" : "eventId",
                                 request.name, handler.error().message()));
        if (listening) events.listen(request.window, std::move(*event), *handler);
        else events.unlisten(request.window, *event, *handler);
        return respond(listening ? std::to_string(*handler) : std::string(kNull));
    }
    // Pages from anywhere else reach nothing of the program.
    if (!local_page) return respond(failf("Command {} not allowed by ACL", request.name));
    if (!dispatcher.dispatch(request, respond)) respond(unexpected(config::command_not_found(request.name)));
}

}  // namespace corvane::shell
