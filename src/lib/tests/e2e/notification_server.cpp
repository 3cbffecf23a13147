// A desktop's notification server for the simulated computers: it owns
// org.freedesktop.Notifications on the session bus of its environment and
// writes a line for every notification shown ("notify ID SUMMARY<TAB>BODY")
// and withdrawn ("close ID"), and "ready" once it owns the name. It ends with
// its bus or a signal.

#include "shell/tests/gui/notifications_interface.hpp"

#include <gio/gio.h>

#include <string>

#include <cstdio>

namespace {

guint32 NUMBERED = 0;

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "Notify") == 0) {
        const char *summary = nullptr, *body = nullptr;
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr,
                      nullptr, nullptr);
        std::printf("notify %u %s\t%s\n", ++NUMBERED, summary, body);
        std::fflush(stdout);
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", NUMBERED));
    }
    if (g_strcmp0(method, "CloseNotification") == 0) {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        std::printf("close %u\n", id);
        std::fflush(stdout);
        return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    if (g_strcmp0(method, "GetCapabilities") == 0) {
        const char* caps[] = {"body", nullptr};
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "corvane", "1", "1.2"));
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

}  // namespace

int main() {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 1;
    g_dbus_connection_set_exit_on_close(bus, TRUE);
    const std::string xml = std::string("<node>") + corvane::shell::gui::kNotificationsInterface + "</node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &kVTable, nullptr,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const char*, gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); }, loop,
        nullptr);
    g_main_loop_run(loop);
    return 0;
}
