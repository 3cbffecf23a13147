#include "config/acl.hpp"

#include "config/config.hpp"

#include <algorithm>
#include <array>

namespace corvane::config {

namespace {

constexpr std::string_view kPrefix = "plugin:";

// The commands the shell's modules and plug-ins serve, by module. They are
// listed so that a refused command is told apart from a mistyped one.
struct Module {
    std::string_view name;
    std::initializer_list<std::string_view> commands;
};
const std::array<Module, 12> kModules = {{
    {"app",
     {"version", "name", "identifier", "bundle_type", "shell_version", "supports_multiple_windows", "register_listener",
      "remove_listener", "app_show", "app_hide", "default_window_icon", "set_app_theme"}},
    {"autostart", {"enable", "disable", "is_enabled"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new",
      "create_default",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "set_as_app_menu",
      "set_as_window_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_windows_menu_for_nsapp",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "is_checked",
      "set_checked",
      "set_icon"}},
    {"notification",
     {"notify", "batch", "cancel", "get_pending", "get_active", "remove_active", "request_permission",
      "is_permission_granted", "create_channel", "delete_channel", "list_channels", "register_action_types",
      "register_listener", "show", "cancel_all", "permission_state"}},
    {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version", "hostname"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools", "create_webview",
      "create_webview_window", "webview_close", "set_webview_size", "set_webview_position", "set_webview_focus",
      "set_webview_zoom", "print"}},
    {"window",
     {"get_all_windows",
      "inner_position",
      "outer_position",
      "inner_size",
      "outer_size",
      "title",
      "theme",
      "scale_factor",
      "current_monitor",
      "primary_monitor",
      "available_monitors",
      "monitor_from_point",
      "cursor_position",
      "is_focused",
      "is_fullscreen",
      "is_maximized",
      "is_minimized",
      "is_visible",
      "is_decorated",
      "is_resizable",
      "is_closable",
      "is_maximizable",
      "is_minimizable",
      "is_enabled",
      "is_always_on_top",
      "internal_toggle_maximize",
      "create",
      "set_title",
      "close",
      "destroy",
      "show",
      "hide",
      "set_size",
      "set_position",
      "set_focus",
      "maximize",
      "minimize",
      "set_fullscreen",
      "set_always_on_top",
      "set_ignore_cursor_events",
      "start_dragging",
      "set_decorations"}},
}};

// The only grants: listening for events and stopping.
constexpr std::array<std::string_view, 2> kAllowed = {"plugin:event|listen", "plugin:event|unlisten"};

bool is_known(std::string_view name) {
    if (!is_shell_command(name)) return false;
    auto rest = name.substr(kPrefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    auto module = rest.substr(0, bar);
    auto command = rest.substr(bar + 1);
    return std::any_of(kModules.begin(), kModules.end(), [&](const Module& m) {
        return m.name == module && std::find(m.commands.begin(), m.commands.end(), command) != m.commands.end();
    });
}

}  // namespace

bool is_shell_command(std::string_view name) { return name.starts_with(kPrefix); }

Error command_not_found(std::string_view name) { return Error(fmt::format("Command {} not found", name)); }

Status check_shell_command(std::string_view name, std::string_view label, bool local_page) {
    if (!is_known(name)) return unexpected(command_not_found(name));
    bool granted = std::find(kAllowed.begin(), kAllowed.end(), name) != kAllowed.end();
    bool window = std::find(kWindowLabels.begin(), kWindowLabels.end(), label) != kWindowLabels.end();
    if (granted && window && local_page) return {};
    return failf("Command {} not allowed by ACL", name);
}

}  // namespace corvane::config
