// Serving the built-in page to the web views, the policy it carries and the
// access rules of the shell's own commands.

#include "config/config.hpp"
#include "config/acl.hpp"
#include "config/assets.hpp"

#include "base/digest.hpp"
#include "base/encoding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace corvane::config {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kOriginUnderTest = "corvane://localhost";

std::string asset_with_extension(std::string_view ext) {
    for (const auto& asset : assets())
        if (asset.path.ends_with(ext)) return std::string(asset.path);
    return {};
}

// The directives of a policy, by name, each with its sources as one text.
std::map<std::string, std::string> directives(std::string_view policy) {
    std::map<std::string, std::string> out;
    while (!policy.empty()) {
        auto end = policy.find("; ");
        auto directive = policy.substr(0, end);
        auto blank = directive.find(' ');
        out.emplace(std::string(directive.substr(0, blank)),
                    blank == std::string_view::npos ? "" : std::string(directive.substr(blank + 1)));
        policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 2);
    }
    return out;
}

TEST(Serving, EveryNameOfThePageGivesThePageWithItsPolicy) {
    auto page = lookup("/index.html");
    ASSERT_TRUE(page);
    EXPECT_THAT(*page, HasSubstr("<div id=\"root\"></div>"));
    auto script = asset_with_extension(".js");
    for (std::string_view path : {"index.html", "/index.html", "/", "", "index.html?window=approval", "/index.html#top",
                                  "/assets/missing.js", "/no/such/file.css"}) {
        auto response = serve(path, kOriginUnderTest);
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.content_type, "text/html") << path;
        EXPECT_EQ(response.body, *page) << path;
        ASSERT_NE(response.header("Content-Security-Policy"), nullptr) << path;
        EXPECT_EQ(*response.header("Content-Security-Policy"), served_content_security_policy());
        ASSERT_NE(response.header("Access-Control-Allow-Origin"), nullptr) << path;
        EXPECT_EQ(*response.header("Access-Control-Allow-Origin"), kOriginUnderTest);
    }
}

TEST(Serving, ScriptsAndStyleSheetsComeWithTheirTypesAndNoPolicy) {
    struct Case {
        std::string path;
        std::string_view type;
    };
    auto script = asset_with_extension(".js");
    auto style = asset_with_extension(".css");
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(style.empty());
    // The hyphen of "/assets/index-..." written as %2D, or any letter escaped.
    auto escaped = script;
    escaped.replace(escaped.find('/', 1) + 1, 1, fmt::format("%{:02X}", escaped[escaped.find('/', 1) + 1]));
    for (const auto& c :
         {Case{.path = script, .type = "text/javascript"}, Case{.path = script + "?v=2", .type = "text/javascript"},
          Case{.path = escaped, .type = "text/javascript"}, Case{.path = style, .type = "text/css"}}) {
        auto response = serve(c.path, "corvane://localhost");
        EXPECT_EQ(response.content_type, c.type) << c.path;
        EXPECT_EQ(response.body, *lookup(c.path == style ? style : script)) << c.path;
        EXPECT_EQ(response.header("Content-Security-Policy"), nullptr) << c.path;
        EXPECT_NE(response.header("Access-Control-Allow-Origin"), nullptr) << c.path;
    }
    EXPECT_FALSE(lookup("/assets/missing.js"));
    EXPECT_FALSE(lookup("index.html")) << "the lookup key is the rooted path, exactly";
}

TEST(Serving, ThePolicyAddsTheInjectedScriptsDigestsToTheConfiguredDirectives) {
    auto served = directives(served_content_security_policy());
    auto configured = directives(content_security_policy());
    EXPECT_EQ(configured, (std::map<std::string, std::string>{
                              {"default-src", "'self'"},
                              {"img-src", "'self' asset: data: blob:"},
                              {"style-src", "'self' 'unsafe-inline'"},
                              {"connect-src", "ipc: http://ipc.localhost"},
                              {"font-src", "'self' data:"},
                          }));
    for (const auto& [name, sources] : configured) EXPECT_EQ(served[name], sources) << name;

    std::string expected = "'self'";
    ASSERT_GE(injected_scripts().size(), 6u) << "the bridge's two halves and one script per window";
    for (const auto& script : injected_scripts()) {
        auto digest = sha256({reinterpret_cast<const std::uint8_t*>(script.source.data()), script.source.size()});
        EXPECT_EQ(script.digest, "'sha256-" + base64_encode(digest) + "'") << script.name;
        expected += " " + std::string(script.digest);
    }
    EXPECT_EQ(served["script-src"], expected);
    EXPECT_EQ(served.size(), 6u);
    for (auto label : kWindowLabels)
        EXPECT_THAT(std::string(injected_script("label:" + std::string(label))), HasSubstr(std::string(label)));
}

TEST(Origin, OnlyThePagesOfTheProgramsOwnOriginCount) {
    for (std::string_view uri : {"corvane://localhost", "corvane://localhost/",
                                 "corvane://localhost/index.html?window=pip", "corvane://localhost#x"})
        EXPECT_TRUE(is_program_uri(uri)) << uri;
    for (std::string_view uri :
         {"corvane://localhost.example/", "corvane://localhost:8080/", "corvane://other/", "file:///tmp/index.html",
          "http://localhost/", "about:blank", "data:text/html,x", "CORVANE://localhost/", ""})
        EXPECT_FALSE(is_program_uri(uri)) << uri;
    EXPECT_EQ(page_url("index.html?window=approval"), "corvane://localhost/index.html?window=approval");
}

TEST(Context, IdentityAndMainWindowAreTheBuiltInOnes) {
    auto context = build_context();
    ASSERT_TRUE(context) << context.error().full();
    EXPECT_EQ(context->package.version, (SemanticVersion{.major = 0, .minor = 1, .patch = 30}));
    EXPECT_EQ(context->package.description, "Seamless keyboard, mouse, and clipboard sharing across nearby computers");
    EXPECT_EQ(context->main_window.title, "Corvane");
    EXPECT_EQ(context->main_window.width, 760);
    EXPECT_EQ(context->main_window.min_height, 460);
    EXPECT_FALSE(context->main_window.maximizable);
    EXPECT_TRUE(context->window_icon.empty() || context->window_icon.size() == 32 * 32 * 4);
    for (std::string_view bad : {"0.1", "0.1.30-rc1", "0.01.3", "a.b.c", "1.2.3.4", ""})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(AccessRules, OnlyListeningForEventsIsGrantedToTheFourWindows) {
    struct Case {
        std::string_view name;
        std::string_view label;
        bool local = true;
        std::string_view error = {};  // empty: allowed
    };
    std::vector<Case> cases;
    for (auto label : kWindowLabels) {
        cases.push_back({.name = "plugin:event|listen", .label = label});
        cases.push_back({.name = "plugin:event|unlisten", .label = label});
        for (std::string_view refused : {"plugin:window|set_title", "plugin:window|close", "plugin:os|hostname",
                                         "plugin:event|emit", "plugin:event|emit_to", "plugin:window|inner_size",
                                         "plugin:image|from_path", "plugin:webview|internal_toggle_devtools"})
            cases.push_back({.name = refused, .label = label, .error = "not allowed by ACL"});
    }
    cases.push_back({.name = "plugin:event|listen", .label = "other", .error = "not allowed by ACL"});
    cases.push_back({.name = "plugin:event|listen", .label = "main", .local = false, .error = "not allowed by ACL"});
    cases.push_back({.name = "plugin:event|lisTen", .label = "main", .error = "not found"});
    cases.push_back({.name = "plugin:nothing|listen", .label = "main", .error = "not found"});
    cases.push_back({.name = "plugin:event", .label = "main", .error = "not found"});
    for (const auto& c : cases) {
        auto verdict = check_shell_command(c.name, c.label, c.local);
        if (c.error.empty()) {
            EXPECT_TRUE(verdict) << c.name << " from " << c.label;
        } else {
            ASSERT_FALSE(verdict) << c.name << " from " << c.label;
            EXPECT_EQ(verdict.error().message(), fmt::format("Command {} {}", c.name, c.error));
        }
    }
    EXPECT_TRUE(is_shell_command("plugin:event|listen"));
    EXPECT_FALSE(is_shell_command("get_snapshot"));
}

}  // namespace
}  // namespace corvane::config
