#pragma once
// Where remote-view pictures come from: the screen-capture interface (the
// monitors, the pointer, a one-shot capture as tightly packed RGBA and a
// real-time recorder), the rule that picks the monitor under the pointer,
// and the one-shot capture-and-encode. The X11 form is X11Screen
// (MIT-SHM, with GetImage where shared memory is not available); its
// one-shot capture lends the shared-memory image to the encoder as it
// arrives, band by band, instead of copying it.

#include "base/result.hpp"
#include "image/image.hpp"
#include "model/settings.hpp"
#include "video/encode.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::video {

struct Monitor {
    std::uint32_t id = 0;  // numeric display identifier
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool primary = false;
    std::string name;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct ScreenPoint {
    std::int64_t x = 0, y = 0;
};

// A running source of frames of one monitor.
class Recorder {
public:
    virtual ~Recorder() = default;
    virtual Status start() = 0;
    // The next frame within `limit`; none when nothing came in time; an error
    // when the recorder has ended.
    virtual Result<std::optional<image::RgbaImage>> next(std::chrono::milliseconds limit) = 0;
    virtual void stop() = 0;
};

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    virtual Result<std::vector<Monitor>> monitors() = 0;
    // None when the pointer's position cannot be read.
    virtual std::optional<ScreenPoint> pointer() = 0;
    virtual Result<image::RgbaImage> capture(const Monitor& monitor) = 0;
    virtual Result<std::unique_ptr<Recorder>> recorder(const Monitor& monitor) = 0;

    // Captures the monitor once and lends its pixels to `use` for the length
    // of the call; rows may still be arriving, and `ready` tells when they
    // are there. `use` may be called again when the first way of capturing
    // failed half-way (only the last call counts). By default, capture()
    // whole.
    using PixelUser = std::function<void(const image::PixelView& pixels, const RowsReady& ready)>;
    virtual Status capture_with(const Monitor& monitor, const PixelUser& use);
};

// The monitor containing the pointer (x <= px < x + width, likewise y), in
// list order; else the first primary one, else the first; "no display is
// available" without monitors.
Result<Monitor> choose_monitor(const std::vector<Monitor>& monitors, std::optional<ScreenPoint> pointer);

// choose_monitor over the source; "could not enumerate displays" (cause).
Result<Monitor> selected_capture_monitor(ScreenSource& source);

// Held for the whole of each one-shot capture and its encoding.
std::mutex& single_frame_capture();

// The one-shot path: the monitor under the pointer captured once ("screen
// capture was denied or unavailable", cause) and encoded for the quality.
// `taken` is told when the pixels are there, before they are encoded (again
// for each try of the capture: the last counts).
Result<EncodedFrame> capture_and_encode(ScreenSource& source, VideoQuality quality,
                                        const std::function<void()>& taken = nullptr);

// The X11 screen of `display` (DISPLAY when absent).
class X11Screen : public ScreenSource, public std::enable_shared_from_this<X11Screen> {
public:
    static Result<std::shared_ptr<X11Screen>> open(const std::optional<std::string>& display = std::nullopt);
    ~X11Screen() override;

    Result<std::vector<Monitor>> monitors() override;
    std::optional<ScreenPoint> pointer() override;
    Result<image::RgbaImage> capture(const Monitor& monitor) override;
    Result<std::unique_ptr<Recorder>> recorder(const Monitor& monitor) override;
    Status capture_with(const Monitor& monitor, const PixelUser& use) override;

    // Whether captures go through shared memory.
    [[nodiscard]] bool uses_shared_memory() const;

    struct Impl;

private:
    explicit X11Screen(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::video
