#pragma once
// The login item: an XDG autostart entry that starts the program with
// "--minimized" when the user logs in. The program's path is written in the
// Exec key as the Desktop Entry rules ask (quoted when it holds a reserved
// character, then escaped as a string value), so that any path runs as it is.

#include "base/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::shell {

// The program's icon in the desktop's icon theme, as its installed desktop
// entry (corvane.desktop, which it shares the name of) names it.
inline constexpr std::string_view kIconName = "corvane";

// One argument of an Exec key, before the string escapes of the whole value.
std::string exec_argument(std::string_view argument);
// The entry's whole text for the given program.
std::string autostart_entry(const std::filesystem::path& program);

// "$XDG_CONFIG_HOME/autostart/com.corvane.desktop.desktop" (~/.config when unset).
std::filesystem::path autostart_path();

// Writes the entry for the running executable (its canonical path).
Status enable_login_item();
Status disable_login_item();
bool login_item_enabled();

}  // namespace corvane::shell
