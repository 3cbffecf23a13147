#include "shell/gtk/single_instance.hpp"

#include "base/log.hpp"
#include "config/config.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <optional>

namespace corvane::shell {

namespace {

constexpr const char* kPath = "/com/corvane/desktop/Instance";
constexpr const char* kInterface = "com.corvane.desktop.Instance";
constexpr const char* kIntrospection =
    "<node><interface name='com.corvane.desktop.Instance'>"
    "<method name='Activate'><arg type='as' name='arguments' direction='in'/>"
    "<arg type='s' name='directory' direction='in'/></method>"
    "</interface></node>";

std::optional<GVariant*> bus_call(GDBusConnection* connection, const char* method, GVariant* parameters,
                                  const char* reply_type, GError** error) {
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, parameters,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  error);
    if (!reply) return std::nullopt;
    return reply;
}

std::optional<guint32> unix_user_of(GDBusConnection* connection, const char* bus_name) {
    GError* error = nullptr;
    auto reply = bus_call(connection, "GetConnectionUnixUser", g_variant_new("(s)", bus_name), "(u)", &error);
    if (!reply) {
        g_clear_error(&error);
        return std::nullopt;
    }
    guint32 uid = 0;
    g_variant_get(*reply, "(u)", &uid);
    g_variant_unref(*reply);
    return uid;
}

}  // namespace

struct InstanceGuard::State {
    GDBusConnection* connection = nullptr;
    guint registration = 0;
    SecondLaunch on_second_launch;

    ~State() {
        if (registration) g_dbus_connection_unregister_object(connection, registration);
        if (!connection) return;
        // The bus thread writes what the program still owes (the answer to
        // the tray's "Exit" click) only when it gets the CPU: the program
        // must not end before.
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
};

namespace {

void on_call(GDBusConnection* connection, const char* sender, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<InstanceGuard::State*>(data);
    // Only a launch of this same user may bring the running instance forward.
    auto uid = unix_user_of(connection, sender);
    if (!uid || *uid != getuid()) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "only the same user may reach this instance");
        return;
    }
    if (g_strcmp0(method, "Activate") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    GVariantIter* iter = nullptr;
    const char* directory = nullptr;
    g_variant_get(parameters, "(as&s)", &iter, &directory);
    std::vector<std::string> arguments;
    const char* argument = nullptr;
    while (g_variant_iter_next(iter, "&s", &argument)) arguments.emplace_back(argument);
    g_variant_iter_free(iter);
    std::string dir = directory ? directory : "";
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (state->on_second_launch) state->on_second_launch(std::move(arguments), std::move(dir));
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

}  // namespace

InstanceGuard::InstanceGuard(std::unique_ptr<State> state, Role role) : state_(std::move(state)), role_(role) {}
InstanceGuard::~InstanceGuard() = default;

namespace {

// The object exists before the name, so that a launch finding the name
// always finds the method.
guint register_instance(GDBusConnection* connection, InstanceGuard::State* state) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    guint registration =
        g_dbus_connection_register_object(connection, kPath, node->interfaces[0], &kVTable, state, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    return registration;
}

// Whether this launch now owns the name; none when the bus did not answer.
std::optional<bool> own_name(GDBusConnection* connection, const std::string& name) {
    GError* error = nullptr;
    auto reply = bus_call(connection, "RequestName", g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), "(u)",
                          &error);
    if (!reply) {
        log::warn("the single-instance name could not be requested: {}", error->message);
        g_clear_error(&error);
        return std::nullopt;
    }
    guint32 answer = 0;
    g_variant_get(*reply, "(u)", &answer);
    g_variant_unref(*reply);
    return answer == 1 /* PRIMARY_OWNER */ || answer == 4 /* ALREADY_OWNER */;
}

// The unique bus name holding `name` when it is a process of this same
// user; none otherwise.
std::optional<std::string> same_user_owner(GDBusConnection* connection, const std::string& name) {
    GError* error = nullptr;
    auto reply = bus_call(connection, "GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)", &error);
    if (!reply) {
        g_clear_error(&error);
        return std::nullopt;
    }
    const char* text = nullptr;
    g_variant_get(*reply, "(&s)", &text);
    std::string owner = text ? text : "";
    g_variant_unref(*reply);
    auto uid = owner.empty() ? std::nullopt : unix_user_of(connection, owner.c_str());
    if (!uid || *uid != getuid()) return std::nullopt;
    return owner;
}

// This launch's arguments and working directory, to the running instance.
void hand_over(GDBusConnection* connection, const std::string& owner, int argc, char** argv) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("as"));
    for (int i = 0; i < argc; ++i) g_variant_builder_add(&arguments, "s", argv[i]);
    g_autofree char* cwd = g_get_current_dir();
    GError* error = nullptr;
    GVariant* handed = g_dbus_connection_call_sync(connection, owner.c_str(), kPath, kInterface, "Activate",
                                                   g_variant_new("(as@s)", &arguments, g_variant_new_string(cwd)),
                                                   nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (handed) {
        g_variant_unref(handed);
        return;
    }
    log::warn("the running instance could not be reached: {}", error->message);
    g_clear_error(&error);
}

}  // namespace

std::unique_ptr<InstanceGuard> InstanceGuard::acquire(int argc, char** argv, SecondLaunch on_second_launch) {
    auto state = std::make_unique<State>();
    state->on_second_launch = std::move(on_second_launch);
    auto guard = [&state](Role role) { return std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(state), role)); };
    GError* error = nullptr;
    state->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!state->connection) {
        log::info("no session bus ({}): running as the only instance", error ? error->message : "unknown");
        g_clear_error(&error);
        return guard(Role::Alone);
    }
    const std::string name(config::kIdentifier);
    state->registration = register_instance(state->connection, state.get());
    auto owned = own_name(state->connection, name);
    if (!owned) return guard(Role::Alone);
    if (*owned) return guard(Role::Primary);
    // The name is taken: hand over only to a process of this same user.
    auto owner = same_user_owner(state->connection, name);
    if (!owner) {
        log::warn("the single-instance name is held by another user's process: running as an instance of its own");
        return guard(Role::Alone);
    }
    hand_over(state->connection, *owner, argc, argv);
    return guard(Role::Secondary);
}

}  // namespace corvane::shell
