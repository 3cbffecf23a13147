#pragma once
// The access rules of the shell's own commands: the commands of its modules
// and plug-ins ("plugin:<module>|<command>"), which a page reaches through
// the bridge beside the program's own commands. Only the event module's
// listen and unlisten are granted, to the four windows on local pages; every
// other shell command is refused, and a name the shell does not serve is
// not found. The program's own commands are not checked here.

#include "base/result.hpp"

#include <string_view>

namespace corvane::config {

// Whether `name` belongs to the shell's namespace (the "plugin:" prefix).
bool is_shell_command(std::string_view name);

// Succeeds when the page of window `label`, local (served from the built-in
// assets) or not, may call the shell command `name`; else "Command {} not
// allowed by ACL" for a shell command and "Command {} not found" for a name
// the shell does not serve.
Status check_shell_command(std::string_view name, std::string_view label, bool local_page);

// The refusal for a name that neither the shell nor the program serves.
Error command_not_found(std::string_view name);

}  // namespace corvane::config
