#include "shell/login_item.hpp"

#include "config/config.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace corvane::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// The string-value escapes of the key file, applied to the whole value.
std::string escape_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string exec_argument(std::string_view argument) {
    std::string out;
    bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
    if (quote) out += '"';
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        // A literal percent sign is not a field code.
        if (c == '%') out += '%';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

std::string autostart_entry(const fs::path& program) {
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nComment={}\nIcon={}\nExec={} --minimized\nTerminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        config::kProductName, escape_value(config::PackageInfo{}.description), kIconName,
        escape_value(exec_argument(program.string())));
}

fs::path autostart_path() {
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (config_home && *config_home && fs::path(config_home).is_absolute()) base = config_home;
    else if (const char* home = std::getenv("HOME"); home && *home) base = fs::path(home) / ".config";
    else base = fs::path("/tmp");
    return base / "autostart" / fmt::format("{}.desktop", config::kIdentifier);
}

Status enable_login_item() {
    std::error_code ec;
    auto program = fs::canonical("/proc/self/exe", ec);
    if (ec) return failf("could not find the program: {}", ec.message());
    auto path = autostart_path();
    fs::create_directories(path.parent_path(), ec);
    if (ec) return failf("could not create {}: {}", path.parent_path().string(), ec.message());
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << autostart_entry(program);
        if (!out.flush()) return failf("could not write {}", temporary.string());
    }
    fs::rename(temporary, path, ec);
    if (ec) return failf("could not write {}: {}", path.string(), ec.message());
    return {};
}

Status disable_login_item() {
    std::error_code ec;
    fs::remove(autostart_path(), ec);
    if (ec) return failf("could not remove {}: {}", autostart_path().string(), ec.message());
    return {};
}

bool login_item_enabled() {
    std::error_code ec;
    return fs::exists(autostart_path(), ec);
}

}  // namespace corvane::shell
