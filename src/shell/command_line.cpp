#include "shell/command_line.hpp"

#include "config/config.hpp"

#include <glib.h>

#include <fmt/format.h>

namespace corvane::shell {

CommandLine read_command_line(int argc, char** argv) {
    gboolean minimized = FALSE, request_input = FALSE, quit = FALSE, version = FALSE, help = FALSE;
    // The flags are read again where they act (permissions::has_argument);
    // here they are only known, so that anything else is refused.
    const GOptionEntry entries[] = {
        {"minimized", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &minimized,
         "Start with the window hidden once every permission is granted (as the login item starts it)", nullptr},
        {"request-input-permissions", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &request_input,
         "Ask for the input permissions at start", nullptr},
        {"quit", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &quit,
         "Ask the running Corvane to end, as the tray's \"Exit Corvane\" does, and end", nullptr},
        {"version", 'v', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &version, "Print the name and version and end",
         nullptr},
        {"help", 'h', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &help, "Print this help and end", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext* context = g_option_context_new(nullptr);
    // GLib's own help would end the process from inside the parse.
    g_option_context_set_help_enabled(context, FALSE);
    g_option_context_set_summary(context, std::string(config::PackageInfo{}.description).c_str());
    g_option_context_add_main_entries(context, entries, nullptr);

    // A copy: the parse takes what it knows out of the vector it is given,
    // and the program reads its own arguments later.
    gchar** words = g_new0(gchar*, static_cast<gsize>(argc) + 1);
    for (int i = 0; i < argc; ++i) words[i] = g_strdup(argv[i]);
    GError* error = nullptr;
    const bool parsed = g_option_context_parse_strv(context, &words, &error);
    const guint left = g_strv_length(words);
    g_autofree char* usage = g_option_context_get_help(context, TRUE, nullptr);
    CommandLine out;
    if (!parsed) {
        out = {CommandLine::Action::Refuse, fmt::format("{}: {}\n\n{}", g_get_prgname(), error->message, usage)};
    } else if (left > 1) {
        out = {CommandLine::Action::Refuse,
               fmt::format("{}: Unexpected argument {}\n\n{}", g_get_prgname(), words[1], usage)};
    } else if (help) {
        out = {CommandLine::Action::Help, usage};
    } else if (version) {
        out = {CommandLine::Action::Version, fmt::format("{} {}\n", config::kProductName, config::kVersion)};
    }
    g_clear_error(&error);
    g_strfreev(words);
    g_option_context_free(context);
    return out;
}

}  // namespace corvane::shell
