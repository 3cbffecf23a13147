#include "model/settings.hpp"

#ifndef CORVANE_RELAY_HOST
#define CORVANE_RELAY_HOST "relay.corvane.app"
#endif

namespace corvane {

std::string default_relay_host() { return CORVANE_RELAY_HOST; }

std::string default_relay_url() { return std::string("wss://") + CORVANE_RELAY_HOST + "/v2/connect"; }

VideoQualityProfile video_quality_profile(VideoQuality q) {
    switch (q) {
        case VideoQuality::Fastest: return {1120, 62, 125};
        case VideoQuality::Sharp: return {1920, 80, 66};
        default: return {1440, 72, 83};
    }
}

}  // namespace corvane
