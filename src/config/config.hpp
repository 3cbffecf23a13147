#pragma once
// The built-in configuration of the program: identity, package information,
// the main window, the program's own origin and the content security policy
// of its pages. Fixed when the program is built; nothing reads a file.

#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::config {

inline constexpr std::string_view kProductName = "Corvane";
inline constexpr std::string_view kVersion = "0.1.30";
inline constexpr std::string_view kIdentifier = "com.corvane.desktop";

// The pages' origin: a URI scheme that the shell serves from the built-in assets.
inline constexpr std::string_view kScheme = "corvane";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kOrigin = "corvane://localhost";

// The labels of the four windows.
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kApprovalLabel = "approval";
inline constexpr std::string_view kPipLabel = "pip";
inline constexpr std::string_view kPulseLabel = "clipboard-pulse";
inline constexpr std::array<std::string_view, 4> kWindowLabels = {kMainLabel, kApprovalLabel, kPipLabel, kPulseLabel};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
// "MAJOR.MINOR.PATCH" without pre-release or build parts.
Result<SemanticVersion> parse_version(std::string_view text);

struct PackageInfo {
    std::string_view name = kProductName;
    SemanticVersion version;
    std::string_view authors = "Corvane";
    std::string_view description = "Seamless keyboard, mouse, and clipboard sharing across nearby computers";
    std::string_view package_name = "corvane";
};

// The one window the shell creates by itself.
struct MainWindowConfig {
    std::string_view label = kMainLabel;
    std::string_view page = "index.html";
    std::string_view title = kProductName;
    int width = 760;
    int height = 520;
    int min_width = 640;
    int min_height = 460;
    bool maximizable = false;
    bool centered = true;
};

// Everything the shell is built from, made once at start-up.
struct Context {
    PackageInfo package;
    MainWindowConfig main_window;
    // 32 x 32 RGBA pixels of the default window icon; empty when the build had none.
    std::span<const std::uint8_t> window_icon;
};

// Builds the context; fails only when a fixed text does not parse.
Result<Context> build_context();

// The address of a page on the program's origin ("corvane://localhost/index.html?window=pip").
std::string page_url(std::string_view page);
// Whether `uri` lies on the program's origin.
bool is_program_uri(std::string_view uri);

// The configured policy: five directives, no script-src.
std::string_view content_security_policy();
// The policy served with a page: the configured one plus a script-src of
// 'self' and the digests of the injected scripts.
std::string served_content_security_policy();

#ifdef CORVANE_DEVELOPMENT
// Only development builds know the development server's address.
inline constexpr std::string_view kDevelopmentUrl = "http://127.0.0.1:1420/";
#endif

}  // namespace corvane::config
