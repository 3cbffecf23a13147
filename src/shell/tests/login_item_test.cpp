// The autostart entry: any program path reads back, through GLib's own key
// file and shell parsers, as the one program with "--minimized".

#include "shell/login_item.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace corvane::shell {
namespace {

// The argument vector that a desktop would run from the entry's text.
std::vector<std::string> exec_of(const std::string& entry) {
    g_autoptr(GKeyFile) file = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr));
    g_autofree char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    EXPECT_NE(exec, nullptr);
    if (!exec) return {};
    // Field codes: "%%" is a literal percent sign, as a desktop expands it.
    std::string expanded;
    for (const char* p = exec; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') ++p;
        expanded += *p;
    }
    int argc = 0;
    char** argv = nullptr;
    EXPECT_TRUE(g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) << expanded;
    std::vector<std::string> out(argv, argv + argc);
    g_strfreev(argv);
    return out;
}

TEST(LoginItem, EveryProgramPathRunsAsItIsWithTheMinimizedFlag) {
    for (std::string path :
         {"/usr/bin/corvane", "/opt/My Apps/corvane", "/home/o'neil/bin/corvane", "/tmp/a\"b/c$HOME/`id`/x\\y",
          "/tmp/100%/corvane", "/tmp/semi;colon&amp|pipe", "/tmp/tab\there/new\nline", "/tmp/#hash(paren)*star?~"}) {
        auto entry = autostart_entry(path);
        EXPECT_EQ(exec_of(entry), (std::vector<std::string>{path, "--minimized"})) << path << "\n" << entry;
    }
    EXPECT_EQ(exec_argument("/usr/bin/corvane"), "/usr/bin/corvane") << "plain paths stay unquoted";
}

// A key of the entry's main group, as a desktop reads it; empty when absent.
std::string key_of(const std::string& entry, const char* key) {
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) return "";
    g_autofree char* value = g_key_file_get_string(file, "Desktop Entry", key, nullptr);
    return value ? value : "";
}

TEST(LoginItem, TheEntryShowsTheProgramsOwnIconAsTheInstalledEntryDoes) {
    std::ifstream in(CORVANE_DESKTOP_ENTRY);
    const std::string installed((std::istreambuf_iterator<char>(in)), {});
    ASSERT_NE(key_of(installed, "Icon"), "");
    EXPECT_EQ(key_of(autostart_entry("/usr/bin/corvane"), "Icon"), key_of(installed, "Icon"));
}

TEST(LoginItem, EnableWritesTheEntryUnderTheConfigHomeAndDisableRemovesIt) {
    auto dir = std::filesystem::temp_directory_path() / ("corvane-autostart-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    EXPECT_EQ(autostart_path(), dir / "autostart" / "com.corvane.desktop.desktop");
    EXPECT_FALSE(login_item_enabled());
    ASSERT_TRUE(enable_login_item());
    EXPECT_TRUE(login_item_enabled());
    std::ifstream in(autostart_path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto exec = exec_of(text);
    ASSERT_EQ(exec.size(), 2u);
    EXPECT_EQ(exec[0], std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_NE(text.find("Name=Corvane\n"), std::string::npos);
    ASSERT_TRUE(disable_login_item());
    EXPECT_FALSE(login_item_enabled());
    EXPECT_TRUE(disable_login_item()) << "removing what is not there succeeds";
    std::filesystem::remove_all(dir);
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace corvane::shell
