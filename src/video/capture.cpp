#include "video/capture.hpp"

#include "base/log.hpp"

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace corvane::video {

namespace {

using Steady = std::chrono::steady_clock;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Reply<T> reply(T* r) {
    return Reply<T>(r, &std::free);
}

// The recorder's pace: at most one frame per this interval.
constexpr auto kRecorderInterval = std::chrono::milliseconds(33);

}  // namespace

Result<Monitor> choose_monitor(const std::vector<Monitor>& monitors, std::optional<ScreenPoint> pointer) {
    if (monitors.empty()) return fail("no display is available");
    if (pointer) {
        for (const auto& m : monitors) {
            if (pointer->x >= m.x && pointer->x < std::int64_t{m.x} + m.width && pointer->y >= m.y &&
                pointer->y < std::int64_t{m.y} + m.height)
                return m;
        }
    }
    for (const auto& m : monitors)
        if (m.primary) return m;
    return monitors.front();
}

Result<Monitor> selected_capture_monitor(ScreenSource& source) {
    auto monitors = source.monitors();
    if (!monitors) return unexpected(std::move(monitors).error().context("could not enumerate displays"));
    return choose_monitor(*monitors, source.pointer());
}

std::mutex& single_frame_capture() {
    static std::mutex m;
    return m;
}

Status ScreenSource::capture_with(const Monitor& monitor, const PixelUser& use) {
    TRY_ASSIGN(auto image, capture(monitor));
    use(image::view_of(image), {});
    return {};
}

Result<EncodedFrame> capture_and_encode(ScreenSource& source, VideoQuality quality,
                                        const std::function<void()>& taken) {
    const auto started = Steady::now();
    std::lock_guard lock(single_frame_capture());
    TRY_ASSIGN(auto monitor, selected_capture_monitor(source));
    Result<EncodedFrame> frame = fail("screen capture returned an invalid frame");
    auto captured = source.capture_with(monitor, [&](const image::PixelView& pixels, const RowsReady& ready) {
        if (taken) taken();
        frame = encode_pixels(pixels, quality, ready);
    });
    if (!captured) return unexpected(std::move(captured).error().context("screen capture was denied or unavailable"));
    const auto took = Steady::now() - started;
    if (took >= std::chrono::milliseconds(750))
        log::debug("compatible screen capture completed in {}ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    return frame;
}

// ---------------------------------------------------------------- X11

struct X11Screen::Impl {
    std::mutex mutex;  // one request sequence at a time
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    std::uint32_t screen_width = 0, screen_height = 0;
    bool shm = false;
    xcb_shm_seg_t seg = 0;
    std::uint8_t* shm_data = nullptr;
    std::size_t shm_size = 0;
    // The pixel layout of the root window.
    std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
    bool lsb_first = true;

    ~Impl() {
        release_shm();
        if (c) xcb_disconnect(c);
    }

    void release_shm() {
        if (shm_data) {
            xcb_shm_detach(c, seg);
            xcb_flush(c);
            ::shmdt(shm_data);
            shm_data = nullptr;
            shm_size = 0;
        }
    }

    // A segment of at least `size` bytes attached on both sides.
    bool ensure_shm(std::size_t size) {
        if (shm_data && shm_size >= size) return true;
        release_shm();
        const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return false;
        void* p = ::shmat(id, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) {
            ::shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        seg = xcb_generate_id(c);
        auto* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0));
        ::shmctl(id, IPC_RMID, nullptr);  // goes once both sides detach
        if (err) {
            std::free(err);
            ::shmdt(p);
            return false;
        }
        shm_data = static_cast<std::uint8_t*>(p);
        shm_size = size;
        return true;
    }

    // 32-bit pixels with 8-bit channels at any byte position, to RGBA.
    image::RgbaImage repack(const std::uint8_t* data, std::uint32_t w, std::uint32_t h) const {
        image::RgbaImage out{w, h, {}};
        out.pixels.resize(out.byte_count());
        const int r = byte_of(red_mask), g = byte_of(green_mask), b = byte_of(blue_mask);
        const std::size_t n = std::size_t{w} * h;
        std::uint8_t* o = out.pixels.data();
        for (std::size_t i = 0; i < n; ++i) {
            o[4 * i] = data[4 * i + r];
            o[4 * i + 1] = data[4 * i + g];
            o[4 * i + 2] = data[4 * i + b];
            o[4 * i + 3] = 255;
        }
        return out;
    }

    // The byte of a pixel that holds the channel of `mask`.
    [[nodiscard]] int byte_of(std::uint32_t mask) const {
        const int shift = __builtin_ctz(mask);
        return lsb_first ? shift / 8 : 3 - shift / 8;
    }

    // The screen's byte order when the encoder can read it as it is.
    [[nodiscard]] std::optional<image::PixelOrder> order() const {
        const int r = byte_of(red_mask), g = byte_of(green_mask), b = byte_of(blue_mask);
        if (g == 1 && r == 0 && b == 2) return image::PixelOrder::Rgbx;
        if (g == 1 && r == 2 && b == 0) return image::PixelOrder::Bgrx;
        if (g == 2 && r == 1 && b == 3) return image::PixelOrder::Xrgb;
        if (g == 2 && r == 3 && b == 1) return image::PixelOrder::Xbgr;
        return std::nullopt;
    }

    Status check_area(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) const {
        if (xcb_connection_has_error(c)) return fail("the X display connection was lost");
        // Only the part inside the screen can be read.
        if (x < 0 || y < 0 || std::uint64_t(x) + w > screen_width || std::uint64_t(y) + h > screen_height || w == 0 ||
            h == 0 || w > 0xFFFF || h > 0xFFFF)
            return fail("the display lies outside the X screen");
        return {};
    }

    // The area into the shared segment (which must be large enough), tightly
    // packed, in bands of rows that are each their own request, so that the
    // top rows can be used while the server still copies the rest.
    class ShmBands {
    public:
        ShmBands(Impl& impl, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h)
            : impl_(impl), stride_(std::size_t{w} * 4), height_(h) {
            for (std::uint32_t top = 0; top < h; top += kRows) {
                const std::uint32_t rows = std::min(kRows, h - top);
                cookies_.push_back(xcb_shm_get_image(impl.c, impl.root, static_cast<std::int16_t>(x),
                                                     static_cast<std::int16_t>(y + static_cast<std::int32_t>(top)),
                                                     static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(rows),
                                                     ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, impl.seg,
                                                     static_cast<std::uint32_t>(top * stride_)));
            }
            xcb_flush(impl.c);
        }
        ShmBands(const ShmBands&) = delete;
        ~ShmBands() {
            for (; read_ < cookies_.size(); ++read_) xcb_discard_reply(impl_.c, cookies_[read_].sequence);
        }

        // Waits until the first `rows` rows are in; false once a band failed.
        bool wait_rows(std::uint32_t rows) {
            std::lock_guard lock(mutex_);
            while (arrived_ < rows && !broken_ && read_ < cookies_.size()) {
                const std::uint32_t band = std::min(kRows, height_ - arrived_);
                xcb_generic_error_t* err = nullptr;
                auto r = reply(xcb_shm_get_image_reply(impl_.c, cookies_[read_++], &err));
                std::free(err);
                if (r && r->size >= band * stride_) arrived_ += band;
                else broken_ = true;
            }
            return arrived_ >= rows;
        }

    private:
        static constexpr std::uint32_t kRows = 256;
        Impl& impl_;
        const std::size_t stride_;
        const std::uint32_t height_;
        std::vector<xcb_shm_get_image_cookie_t> cookies_;
        std::mutex mutex_;
        std::size_t read_ = 0;
        std::uint32_t arrived_ = 0;
        bool broken_ = false;
    };

    // With GetImage: slow for a large screen, but needs nothing shared.
    Result<image::RgbaImage> read_directly(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
        xcb_generic_error_t* err = nullptr;
        auto r =
            reply(xcb_get_image_reply(c,
                                      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(x),
                                                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                                                    static_cast<std::uint16_t>(h), ~0u),
                                      &err));
        if (!r) {
            const int code = err ? err->error_code : 0;
            std::free(err);
            return failf("the X server refused the screen image (X error {})", code);
        }
        if (static_cast<std::size_t>(xcb_get_image_data_length(r.get())) < std::size_t{w} * h * 4)
            return fail("the X server returned a short screen image");
        return repack(xcb_get_image_data(r.get()), w, h);
    }

    Result<image::RgbaImage> grab(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
        TRY_STATUS(check_area(x, y, w, h));
        if (shm && ensure_shm(std::size_t{w} * h * 4)) {
            ShmBands bands(*this, x, y, w, h);
            if (bands.wait_rows(h)) return repack(shm_data, w, h);
            log::debug("shared-memory screen capture failed; reading the image directly");
        }
        return read_directly(x, y, w, h);
    }

    // The shared-memory image lent as it is, while it arrives.
    Status lend(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, const ScreenSource::PixelUser& use) {
        TRY_STATUS(check_area(x, y, w, h));
        const auto layout = order();
        if (shm && layout && ensure_shm(std::size_t{w} * h * 4)) {
            {
                ShmBands bands(*this, x, y, w, h);
                use(image::PixelView{shm_data, w, h, std::size_t{w} * 4, *layout},
                    [&bands](std::uint32_t rows) { return bands.wait_rows(rows); });
                if (bands.wait_rows(h)) return {};
            }
            log::debug("shared-memory screen capture failed; reading the image directly");
            TRY_ASSIGN(auto image, read_directly(x, y, w, h));
            use(image::view_of(image), {});
            return {};
        }
        TRY_ASSIGN(auto image, grab(x, y, w, h));
        use(image::view_of(image), {});
        return {};
    }
};

namespace {

// Captures at most one frame per kRecorderInterval from the monitor's area.
class X11Recorder : public Recorder {
public:
    X11Recorder(std::shared_ptr<X11Screen> screen, Monitor monitor)
        : screen_(std::move(screen)), monitor_(std::move(monitor)) {}
    Status start() override {
        next_due_ = Steady::now();
        return {};
    }
    Result<std::optional<image::RgbaImage>> next(std::chrono::milliseconds limit) override {
        const auto now = Steady::now();
        if (next_due_ > now + limit) {
            std::this_thread::sleep_for(limit);
            return std::optional<image::RgbaImage>();
        }
        if (next_due_ > now) std::this_thread::sleep_for(next_due_ - now);
        next_due_ = Steady::now() + kRecorderInterval;
        TRY_ASSIGN(auto image, screen_->capture(monitor_));
        return std::optional<image::RgbaImage>(std::move(image));
    }
    void stop() override {}

private:
    std::shared_ptr<X11Screen> screen_;
    Monitor monitor_;
    Steady::time_point next_due_;
};

}  // namespace

Result<std::shared_ptr<X11Screen>> X11Screen::open(const std::optional<std::string>& display) {
    auto impl = std::make_unique<Impl>();
    int screen_number = 0;
    impl->c = xcb_connect(display ? display->c_str() : nullptr, &screen_number);
    if (!impl->c || xcb_connection_has_error(impl->c))
        return failf(
            "cannot open X display {}",
            display ? *display : std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(DISPLAY is not set)"));
    const xcb_setup_t* setup = xcb_get_setup(impl->c);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return fail("the X display has no screen");
    const xcb_screen_t* screen = it.data;
    impl->root = screen->root;
    impl->screen_width = screen->width_in_pixels;
    impl->screen_height = screen->height_in_pixels;
    impl->lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    // The root visual's channel masks, and 32 bits per pixel at its depth.
    bool found = false;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !found; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != screen->root_visual) continue;
            impl->red_mask = v.data->red_mask;
            impl->green_mask = v.data->green_mask;
            impl->blue_mask = v.data->blue_mask;
            found = true;
            break;
        }
    }
    int bpp = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == screen->root_depth) bpp = f.data->bits_per_pixel;
    auto byte_mask = [](std::uint32_t m) {
        return m != 0 && __builtin_popcount(m) == 8 && (m >> __builtin_ctz(m)) == 0xFF && __builtin_ctz(m) % 8 == 0;
    };
    if (!found || bpp != 32 || !byte_mask(impl->red_mask) || !byte_mask(impl->green_mask) ||
        !byte_mask(impl->blue_mask))
        return failf("the X screen's pixel format is not supported (depth {}, {} bits per pixel)", screen->root_depth,
                     bpp);
    const auto* shm_ext = xcb_get_extension_data(impl->c, &xcb_shm_id);
    impl->shm = shm_ext && shm_ext->present;
    return std::shared_ptr<X11Screen>(new X11Screen(std::move(impl)));
}

X11Screen::X11Screen(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Screen::~X11Screen() = default;

bool X11Screen::uses_shared_memory() const { return impl_->shm; }

Result<std::vector<Monitor>> X11Screen::monitors() {
    std::lock_guard lock(impl_->mutex);
    auto* c = impl_->c;
    if (xcb_connection_has_error(c)) return fail("the X display connection was lost");
    std::vector<Monitor> out;
    const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr && randr->present) {
        auto r = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, impl_->root, 1), nullptr));
        if (r) {
            std::uint32_t index = 0;
            for (auto m = xcb_randr_get_monitors_monitors_iterator(r.get()); m.rem; xcb_randr_monitor_info_next(&m)) {
                ++index;
                Monitor mon{index, m.data->x, m.data->y, m.data->width, m.data->height, m.data->primary != 0, {}};
                if (xcb_randr_monitor_info_outputs_length(m.data) > 0)
                    mon.id = xcb_randr_monitor_info_outputs(m.data)[0];
                auto name = reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, m.data->name), nullptr));
                if (name)
                    mon.name.assign(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
                out.push_back(std::move(mon));
            }
        }
    }
    // Without RandR monitors the whole screen is the one display.
    if (out.empty()) out.push_back({1, 0, 0, impl_->screen_width, impl_->screen_height, true, "screen"});
    return out;
}

std::optional<ScreenPoint> X11Screen::pointer() {
    std::lock_guard lock(impl_->mutex);
    auto r = reply(xcb_query_pointer_reply(impl_->c, xcb_query_pointer(impl_->c, impl_->root), nullptr));
    if (!r || !r->same_screen) return std::nullopt;
    return ScreenPoint{r->root_x, r->root_y};
}

Result<image::RgbaImage> X11Screen::capture(const Monitor& monitor) {
    std::lock_guard lock(impl_->mutex);
    return impl_->grab(monitor.x, monitor.y, monitor.width, monitor.height);
}

Status X11Screen::capture_with(const Monitor& monitor, const PixelUser& use) {
    // Held until the encoder is done with the shared image.
    std::lock_guard lock(impl_->mutex);
    return impl_->lend(monitor.x, monitor.y, monitor.width, monitor.height, use);
}

Result<std::unique_ptr<Recorder>> X11Screen::recorder(const Monitor& monitor) {
    // The recorder shares this connection and keeps the screen alive.
    return std::unique_ptr<Recorder>(std::make_unique<X11Recorder>(shared_from_this(), monitor));
}

}  // namespace corvane::video
