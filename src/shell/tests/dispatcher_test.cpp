// The command dispatcher and the bridge's routing, against a fake core and
// fake windows: what each command runs, what it answers, and every refusal.

#include "shell/dispatcher.hpp"

#include "permissions/permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

// Records every call as one line and completes at once with `outcome`.
class FakeCore : public CommandCore {
public:
    std::vector<std::string> calls;
    Status outcome;

    std::string snapshot_json() override { return note("snapshot"), R"({"permissionsReady":false})"; }
    void request_join(std::string peer, std::optional<std::string> group, Done done) override {
        finish(fmt::format("request_join({}, {})", peer, group.value_or("none")), done);
    }
    void respond_to_join(std::string id, bool approved, Done done) override {
        finish(fmt::format("respond_to_join({}, {})", id, approved), done);
    }
    void rename_group(std::string name, Done done) override { finish("rename_group(" + name + ")", done); }
    void rename_device(std::string name, Done done) override { finish("rename_device(" + name + ")", done); }
    void disconnect_group(Done done) override { finish("disconnect_group", done); }
    void update_layout(std::vector<LayoutNode> layout, Done done) override {
        finish(fmt::format("update_layout({} nodes, first {})", layout.size(),
                           layout.empty() ? "" : layout.front().device_id),
               done);
    }
    void update_settings(codec::JsonValue patch, Done done) override {
        finish("update_settings(" + codec::write_json(patch) + ")", done);
    }
    void update_group_settings(core::GroupSettingsPatch patch, Done done) override {
        auto text = [](std::optional<bool> v) { return v ? fmt::format("{}", *v) : std::string("unchanged"); };
        finish(fmt::format("update_group_settings({}, {})", text(patch.internet_fallback_enabled),
                           text(patch.internet_video_enabled)),
               done);
    }
    void remove_group_member(std::string id, Done done) override { finish("remove_group_member(" + id + ")", done); }
    void revoke_video(std::string reason, Done done) override { finish("revoke_video(" + reason + ")", done); }
    void set_video_fullscreen(bool on) override { note(fmt::format("set_video_fullscreen({})", on)); }

private:
    void note(std::string call) { calls.push_back(std::move(call)); }
    void finish(std::string call, const Done& done) {
        note(std::move(call));
        done(outcome);
    }
};

class FakeShell : public CommandShell {
public:
    std::vector<std::string> calls;
    std::optional<bool> pip_fullscreen;  // none: no remote-view window

    void show_main() override { calls.push_back("show_main"); }
    void hide_main() override { calls.push_back("hide_main"); }
    void hide_approval() override { calls.push_back("hide_approval"); }
    Result<bool> toggle_pip_fullscreen() override {
        calls.push_back("toggle_pip_fullscreen");
        if (!pip_fullscreen) return fail("Remote view is not open");
        pip_fullscreen = !*pip_fullscreen;
        return *pip_fullscreen;
    }
    void mark_edge_pulse_ready() override { calls.push_back("mark_edge_pulse_ready"); }
    Status request_capability(std::string_view id) override {
        calls.push_back("request_capability(" + std::string(id) + ")");
        if (id != "inputCapture" && id != "network") return failf("Unknown capability: {}", id);
        return {};
    }
};

class FakeEvents : public EventSubscriptions {
public:
    std::vector<std::string> calls;
    void listen(std::string_view window, std::string event, std::uint64_t handler) override {
        calls.push_back(fmt::format("listen({}, {}, {})", window, event, handler));
    }
    void unlisten(std::string_view window, std::string_view event, std::uint64_t handler) override {
        calls.push_back(fmt::format("unlisten({}, {}, {})", window, event, handler));
    }
};

class DispatcherTest : public ::testing::Test {
protected:
    FakeShell shell;
    FakeEvents events;
    Dispatcher dispatcher{shell};
    std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();

    void SetUp() override {
        dispatcher.register_core(core);
        permissions::READY.store(true);
        permissions::RECHECK.store(false);
    }
    void TearDown() override {
        permissions::READY.store(false);
        permissions::RECHECK.store(true);
    }

    // The one answer to a request from `window`, as "ok: <json>" or "error: <text>".
    std::string send(std::string_view name, std::string_view args = "{}", std::string_view window = "main",
                     bool local = true) {
        std::vector<std::string> answers;
        route({.name = name, .args = args, .window = window}, local, dispatcher, events,
              [&](Answer a) { answers.push_back(a ? "ok: " + *a : "error: " + a.error().message()); });
        EXPECT_EQ(answers.size(), 1u) << name << " must answer exactly once";
        return answers.empty() ? "" : answers.front();
    }
};

TEST_F(DispatcherTest, EachCommandRunsItsOperationAndAnswers) {
    struct Case {
        std::string_view name;
        std::string_view args = "{}";
        std::string_view answer = "ok: null";
        std::vector<std::string> core_calls = {};
        std::vector<std::string> shell_calls = {};
        std::string_view window = "main";
    };
    const std::string layout = R"({"layout":[{"deviceId":"a","x":0,"y":0,"width":1,"height":1,"displays":[]},)"
                               R"({"deviceId":"b","x":1,"y":0,"width":1,"height":1}]})";
    const Case cases[] = {
        {.name = "get_snapshot", .answer = R"(ok: {"permissionsReady":false})", .core_calls = {"snapshot"}},
        {.name = "request_join", .args = R"({"peerId":"p1","groupId":"g1"})", .core_calls = {"request_join(p1, g1)"}},
        {.name = "request_join", .args = R"({"peerId":"p1"})", .core_calls = {"request_join(p1, none)"}},
        {.name = "request_join",
         .args = R"({"peerId":"p1","groupId":null,"extra":5})",
         .core_calls = {"request_join(p1, none)"}},
        {.name = "respond_to_join",
         .args = R"({"requestId":"r1","approved":true})",
         .core_calls = {"respond_to_join(r1, true)"}},
        {.name = "rename_group", .args = R"({"name":"Quiet Orbit"})", .core_calls = {"rename_group(Quiet Orbit)"}},
        {.name = "rename_device", .args = R"({"name":"Desk"})", .core_calls = {"rename_device(Desk)"}},
        {.name = "disconnect_group", .core_calls = {"disconnect_group"}},
        {.name = "update_layout", .args = layout, .core_calls = {"update_layout(2 nodes, first a)"}},
        {.name = "update_settings",
         .args = R"({"patch":{"remoteViewEnabled":true}})",
         .core_calls = {R"(update_settings({"remoteViewEnabled":true}))"}},
        // Any value decodes; the operation itself refuses what is not an object.
        {.name = "update_settings", .args = R"({"patch":7})", .core_calls = {"update_settings(7)"}},
        {.name = "update_group_settings",
         .args = R"({"patch":{"internetFallbackEnabled":true}})",
         .core_calls = {"update_group_settings(true, unchanged)"}},
        {.name = "update_group_settings",
         .args = R"({"patch":{"internetVideoEnabled":null}})",
         .core_calls = {"update_group_settings(unchanged, unchanged)"}},
        {.name = "update_group_settings",
         .args = R"({"patch":{}})",
         .core_calls = {"update_group_settings(unchanged, unchanged)"}},
        {.name = "remove_group_member", .args = R"({"deviceId":"d9"})", .core_calls = {"remove_group_member(d9)"}},
        {.name = "stop_video_lease", .core_calls = {"revoke_video(Remote preview was closed)"}},
        {.name = "show_main_window", .shell_calls = {"show_main"}},
        {.name = "hide_main_window", .shell_calls = {"hide_main"}},
        {.name = "edge_pulse_ready", .shell_calls = {"mark_edge_pulse_ready"}, .window = "clipboard-pulse"},
        {.name = "edge_pulse_ready", .window = "main"},
        {.name = "request_capability",
         .args = R"({"capabilityId":"network"})",
         .shell_calls = {"request_capability(network)"}},
        {.name = "recheck_permissions"},
    };
    for (const auto& c : cases) {
        core->calls.clear();
        shell.calls.clear();
        EXPECT_EQ(send(c.name, c.args, c.window), c.answer) << c.name << " " << c.args;
        EXPECT_EQ(core->calls, c.core_calls) << c.name << " " << c.args;
        EXPECT_EQ(shell.calls, c.shell_calls) << c.name << " " << c.args;
    }
}

TEST_F(DispatcherTest, DecodingFailuresNameTheKeyTheCommandAndTheReason) {
    struct Case {
        std::string_view name;
        std::string_view args;
        std::string_view answer;
    };
    const Case cases[] = {
        {"request_join", "{}",
         "error: invalid args `peerId` for command `request_join`: command request_join missing required key peerId"},
        {"request_join", R"({"peerId":3})", "error: invalid args `peerId` for command `request_join`: invalid type"},
        {"request_join", R"({"peerId":"p","groupId":false})",
         "error: invalid args `groupId` for command `request_join`: invalid type"},
        {"respond_to_join", R"({"approved":true})",
         "error: invalid args `requestId` for command `respond_to_join`: command respond_to_join missing required "
         "key requestId"},
        {"respond_to_join", R"({"requestId":"r","approved":"yes"})",
         "error: invalid args `approved` for command `respond_to_join`: invalid type"},
        {"update_layout", R"({"layout":{"deviceId":"a"}})",
         "error: invalid args `layout` for command `update_layout`: invalid type"},
        {"update_settings", "{}",
         "error: invalid args `patch` for command `update_settings`: command update_settings missing required key "
         "patch"},
        {"update_group_settings", R"({"patch":{"relayUrl":"x"}})",
         "error: invalid args `patch` for command `update_group_settings`: unknown field `relayUrl`"},
        {"update_group_settings", R"({"patch":{"internetVideoEnabled":"on"}})",
         "error: invalid args `patch` for command `update_group_settings`: invalid type"},
        {"update_group_settings", R"({"patch":{"internetVideoEnabled":true,"internetVideoEnabled":false}})",
         "error: invalid args `patch` for command `update_group_settings`: duplicate field `internetVideoEnabled`"},
        {"request_capability", R"({"capabilityId":null})",
         "error: invalid args `capabilityId` for command `request_capability`: invalid type"},
        // Not an object at all: every required key is missing.
        {"rename_group", "[1,2]",
         "error: invalid args `name` for command `rename_group`: command rename_group missing required key name"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(send(c.name, c.args), ::testing::StartsWith(std::string(c.answer))) << c.name << " " << c.args;
    }
    EXPECT_TRUE(core->calls.empty()) << "a refused command runs nothing";
}

TEST_F(DispatcherTest, ThePermissionGateRefusesNineCommandsAfterDecoding) {
    permissions::READY.store(false);
    const std::string gate = "error: Complete system permissions before using Corvane";
    for (auto [name, args] : std::vector<std::pair<std::string_view, std::string_view>>{
             {"request_join", R"({"peerId":"p"})"},
             {"respond_to_join", R"({"requestId":"r","approved":true})"},
             {"rename_group", R"({"name":"n"})"},
             {"rename_device", R"({"name":"n"})"},
             {"disconnect_group", "{}"},
             {"update_layout", R"({"layout":[]})"},
             {"update_settings", R"({"patch":{}})"},
             {"update_group_settings", R"({"patch":{}})"},
             {"remove_group_member", R"({"deviceId":"d"})"},
         })
        EXPECT_EQ(send(name, args), gate) << name;
    EXPECT_TRUE(core->calls.empty());
    // Bad arguments are told before the gate.
    EXPECT_THAT(send("rename_group", "{}"), ::testing::HasSubstr("missing required key name"));

    // Denying needs no permissions, nor do the snapshot, the windows, the
    // end of a remote view and the permission commands.
    EXPECT_EQ(send("respond_to_join", R"({"requestId":"r","approved":false})"), "ok: null");
    EXPECT_EQ(send("stop_video_lease"), "ok: null");
    EXPECT_THAT(send("get_snapshot"), ::testing::StartsWith("ok: {"));
    EXPECT_EQ(send("show_main_window"), "ok: null");
    EXPECT_EQ(send("recheck_permissions"), "ok: null");
    EXPECT_EQ(core->calls, (std::vector<std::string>{"respond_to_join(r, false)",
                                                     "revoke_video(Remote preview was closed)", "snapshot"}));
}

TEST_F(DispatcherTest, ARefusedAnswerToAJoinRequestStillClosesTheApprovalWindow) {
    permissions::READY.store(false);
    EXPECT_EQ(send("respond_to_join", R"({"requestId":"r","approved":true})"),
              "error: Complete system permissions before using Corvane");
    EXPECT_THAT(send("respond_to_join", R"({"requestId":"r","approved":"yes"})"), ::testing::HasSubstr("invalid args"));
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"hide_approval", "hide_approval"}));
    EXPECT_TRUE(core->calls.empty());
    // What reaches the core is closed by the core, which may open it again
    // for the next request.
    shell.calls.clear();
    EXPECT_EQ(send("respond_to_join", R"({"requestId":"r","approved":false})"), "ok: null");
    EXPECT_TRUE(shell.calls.empty());
}

TEST_F(DispatcherTest, OperationFailuresAnswerTheOutermostMessageOnly) {
    core->outcome = unexpected(Error("disk full").context("Group names must contain 1 to 48 characters"));
    EXPECT_EQ(send("rename_group", R"({"name":""})"), "error: Group names must contain 1 to 48 characters");
    // Ending a remote view has no failure of its own.
    EXPECT_EQ(send("stop_video_lease"), "ok: null");
}

TEST_F(DispatcherTest, PermissionCommandsSetTheRecheckFlagOnlyOnSuccess) {
    EXPECT_EQ(send("request_capability", R"({"capabilityId":"InputCapture"})"),
              "error: Unknown capability: InputCapture");
    EXPECT_FALSE(permissions::RECHECK.load());
    EXPECT_EQ(send("request_capability", R"({"capabilityId":"inputCapture"})"), "ok: null");
    EXPECT_TRUE(permissions::RECHECK.exchange(false));
    EXPECT_EQ(send("recheck_permissions"), "ok: null");
    EXPECT_TRUE(permissions::RECHECK.load());
}

TEST_F(DispatcherTest, TogglingTheRemoteViewRecordsEachNewStateInTheLease) {
    EXPECT_EQ(send("toggle_pip_fullscreen"), "error: Remote view is not open");
    EXPECT_TRUE(core->calls.empty());
    shell.pip_fullscreen = true;  // opened in fullscreen
    EXPECT_EQ(send("toggle_pip_fullscreen"), "ok: false");
    EXPECT_EQ(send("toggle_pip_fullscreen"), "ok: true");
    EXPECT_EQ(core->calls, (std::vector<std::string>{"set_video_fullscreen(false)", "set_video_fullscreen(true)"}));
}

TEST_F(DispatcherTest, WithoutACoreOnlyTheCommandsThatNeedNoneWork) {
    Dispatcher early(shell);
    auto answer = [&](std::string_view name, std::string_view args = "{}") {
        std::string out;
        route({.name = name, .args = args, .window = "main"}, true, early, events,
              [&](Answer a) { out = a ? *a : "error: " + a.error().message(); });
        return out;
    };
    for (std::string_view name : {"get_snapshot", "disconnect_group", "stop_video_lease", "toggle_pip_fullscreen"})
        EXPECT_THAT(answer(name), ::testing::AllOf(::testing::StartsWith("error: command " + std::string(name)),
                                                   ::testing::HasSubstr("core")))
            << name;
    EXPECT_EQ(answer("show_main_window"), "null");
    EXPECT_EQ(answer("recheck_permissions"), "null");
}

TEST_F(DispatcherTest, TheBridgeRefusesUnknownNamesShellCommandsAndForeignPages) {
    for (std::string_view name : {"Get_snapshot", "get_snapshot ", "get_snapshots", "", "plugin:nothing|x"})
        EXPECT_EQ(send(name), fmt::format("error: Command {} not found", name)) << name;
    for (std::string_view name :
         {"plugin:window|set_title", "plugin:window|close", "plugin:os|hostname", "plugin:event|emit"})
        for (std::string_view window : {"main", "approval", "pip", "clipboard-pulse"})
            EXPECT_EQ(send(name, "{}", window), fmt::format("error: Command {} not allowed by ACL", name));
    // A page that is not the program's own reaches neither kind of command.
    EXPECT_EQ(send("get_snapshot", "{}", "main", false), "error: Command get_snapshot not allowed by ACL");
    EXPECT_EQ(send("plugin:event|listen", R"({"event":"corvane://snapshot","handler":1})", "main", false),
              "error: Command plugin:event|listen not allowed by ACL");
    EXPECT_TRUE(core->calls.empty());
    EXPECT_TRUE(events.calls.empty());

    EXPECT_EQ(send("plugin:event|listen", R"({"event":"corvane://snapshot","handler":4})", "pip"), "ok: 4");
    EXPECT_EQ(send("plugin:event|unlisten", R"({"event":"corvane://snapshot","eventId":4})", "pip"), "ok: null");
    EXPECT_THAT(send("plugin:event|listen", R"({"handler":4})", "pip"), ::testing::HasSubstr("missing required key"));
    EXPECT_EQ(events.calls,
              (std::vector<std::string>{"listen(pip, corvane://snapshot, 4)", "unlisten(pip, corvane://snapshot, 4)"}));
}

}  // namespace
}  // namespace corvane::shell
