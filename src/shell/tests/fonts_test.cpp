// The font families a page is told it can use.

#include "shell/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace corvane::shell {
namespace {

using ::testing::Contains;
using ::testing::Not;

// A configuration of the DejaVu fonts alone (a toolkit dependency) and
// `rules` of fontconfig's own language.
FcConfig* config_of(const std::string& rules) {
    const std::string text =
        "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig>"
        "<dir>/usr/share/fonts/truetype/dejavu</dir>"
        "<alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>" +
        rules + "</fontconfig>";
    FcConfig* config = FcConfigCreate();
    EXPECT_TRUE(FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(text.c_str()), FcTrue));
    EXPECT_TRUE(FcConfigBuildFonts(config));
    return config;
}

TEST(InstalledFontFamilies, NameTheInstalledFamiliesAndTheDesktopFontOnlyWhereWhatItMeansIsInstalled) {
    struct Case {
        const char* rules;
        bool system_ui;
    };
    const Case cases[] = {
        {"", false},
        // Meant for fonts of other desktops only: the machine's sans-serif
        // would stand in, and the engine takes the next family instead.
        {"<alias binding=\"same\"><family>system-ui</family><prefer><family>Cantarell</family></prefer></alias>",
         false},
        {"<alias binding=\"same\"><family>system-ui</family><prefer><family>DejaVu Serif</family></prefer></alias>",
         true},
        // Weak after the name itself, as the defaults are: the engine passes
        // over it.
        {"<alias binding=\"weak\"><family>system-ui</family><accept><family>DejaVu Serif</family></accept></alias>",
         false},
    };
    for (const auto& c : cases) {
        FcConfig* config = config_of(c.rules);
        const auto families = installed_font_families(config);
        EXPECT_THAT(families, Contains("DejaVu Sans")) << c.rules;
        EXPECT_THAT(families, Contains("DejaVu Serif Condensed")) << "every name of a font: " << c.rules;
        EXPECT_THAT(families, Not(Contains("Inter"))) << c.rules;
        EXPECT_EQ(std::ranges::count(families, std::string("system-ui")), c.system_ui ? 1 : 0) << c.rules;
        FcConfigDestroy(config);
    }
}

}  // namespace
}  // namespace corvane::shell
