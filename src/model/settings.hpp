#pragma once
// The user settings of this computer.

#include "model/codec/codec.hpp"

#include <string>

namespace corvane {

enum class VideoQuality { Fastest, Balanced, Sharp };

struct VideoQualityProfile {
    std::uint32_t max_width;
    int jpeg_quality;
    std::uint32_t frame_interval_ms;
};
VideoQualityProfile video_quality_profile(VideoQuality q);

// The secure WebSocket address of the relay this build is configured with.
std::string default_relay_url();
// Host of that address.
std::string default_relay_host();

struct AppSettings {
    bool input_enabled = true;
    bool clipboard_enabled = true;
    bool sharing_paused = false;
    bool remote_view_enabled = false;
    bool auto_fullscreen_remote_view = false;
    bool run_at_startup = true;
    bool launch_minimized = true;
    bool show_clipboard_pulse = true;
    VideoQuality video_quality = VideoQuality::Balanced;
    bool internet_fallback_enabled = false;
    bool internet_video_enabled = false;
    std::string relay_url = default_relay_url();
    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

namespace codec {

template <>
struct EnumInfo<VideoQuality> {
    static constexpr std::string_view name = "VideoQuality";
    static constexpr std::array<std::string_view, 3> names = {"fastest", "balanced", "sharp"};
};

inline void set_default_relay_url(std::string& s) { s = default_relay_url(); }

template <>
struct RecordInfo<AppSettings> {
    static constexpr std::string_view name = "AppSettings";
    static constexpr auto fields = std::make_tuple(
        field("inputEnabled", &AppSettings::input_enabled), field("clipboardEnabled", &AppSettings::clipboard_enabled),
        default_field("sharingPaused", &AppSettings::sharing_paused),
        field("remoteViewEnabled", &AppSettings::remote_view_enabled),
        field("autoFullscreenRemoteView", &AppSettings::auto_fullscreen_remote_view),
        field("runAtStartup", &AppSettings::run_at_startup), field("launchMinimized", &AppSettings::launch_minimized),
        field("showClipboardPulse", &AppSettings::show_clipboard_pulse),
        field("videoQuality", &AppSettings::video_quality),
        default_field("internetFallbackEnabled", &AppSettings::internet_fallback_enabled),
        default_field("internetVideoEnabled", &AppSettings::internet_video_enabled),
        default_field("relayUrl", &AppSettings::relay_url, &set_default_relay_url));
};

}  // namespace codec
}  // namespace corvane
