#include "permissions/linux.hpp"

#include "base/interfaces/interfaces.hpp"
#include "base/log.hpp"
#include "permissions/permissions.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
// Xlib's macro would shadow corvane::Status.
#undef Status

#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace corvane::permissions {

namespace {

bool has_xinput2(Display* d) {
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return false;
    int major = 2, minor = 0;
    return XIQueryVersion(d, &major, &minor) == Success && major >= 2;
}

bool has_xtest(Display* d) {
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(d, &event, &error, &major, &minor);
}

bool can_read_screen(Display* d) {
    if (XShmQueryExtension(d)) return true;
    // Without shared memory a one-pixel read of the root must work.
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    XDestroyImage(image);
    return true;
}

// Whether the server closed the connection, seen without a request and
// without Xlib, which ends the process on a broken connection unless
// someone's handler says otherwise: the socket reads as ended. Anything the
// server sends otherwise (a mapping change, say) is left unread.
bool server_gone(Display* d) {
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) return false;
    if (fd.revents & (POLLHUP | POLLERR)) return true;
    char byte = 0;
    const auto n = ::recv(fd.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

// The answers of the X display named by DISPLAY. A server's extensions stay
// as they are while it runs, so one connection is held and asked once; the
// questions are asked again only once that server has gone away.
class LinuxChecks : public Checks {
public:
    explicit LinuxChecks(Session session) : session_(session) {}
    ~LinuxChecks() override { drop(); }
    bool capture() override { return answers().capture; }
    bool control() override { return answers().control; }
    bool screen() override { return answers().screen; }
    std::uint8_t probe_network() override { return check_local_network(); }

private:
    struct Answers {
        bool capture = false, control = false, screen = false;
    };

    Answers answers() {
        if (session_ == Session::Wayland) return {};
        std::lock_guard lock(mutex_);
        if (display_ && server_gone(display_)) drop();
        if (!display_) {
            const char* name = std::getenv("DISPLAY");
            display_ = name && *name ? XOpenDisplay(name) : nullptr;
            answers_ = display_ ? Answers{has_xinput2(display_), has_xtest(display_), can_read_screen(display_)}
                                : Answers{};
        }
        return answers_;
    }

    void drop() {
        if (!display_) return;
        // A dead connection is not handed back to Xlib: only its socket is
        // closed, and its small record left behind.
        if (server_gone(display_)) ::close(ConnectionNumber(display_));
        else XCloseDisplay(display_);
        display_ = nullptr;
    }

    const Session session_;
    std::mutex mutex_;
    Display* display_ = nullptr;
    Answers answers_;
};

}  // namespace

Session session_of(const char* session_type, const char* wayland_display) {
    const std::string_view type = session_type ? session_type : "";
    if (type == "wayland") return Session::Wayland;
    if (type == "x11") return Session::X11;
    // Unset or another word (a session started by hand): a named Wayland
    // display is where the desktop's programs go.
    return wayland_display && *wayland_display ? Session::Wayland : Session::X11;
}

Session current_session() { return session_of(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY")); }

std::shared_ptr<Checks> linux_checks(Session session) {
    if (session == Session::Wayland)
        log::warn("a Wayland session: keyboard, pointer and screen are shared only in an X11 session");
    return std::make_shared<LinuxChecks>(session);
}

std::uint8_t local_network_verdict(const std::vector<InterfaceAddress>& addresses) {
    constexpr unsigned kNeeded = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    for (const auto& a : addresses)
        if (a.ipv4 && (a.flags & kNeeded) == kNeeded && !(a.flags & IFF_LOOPBACK)) return kVerified;
    return kUnverified;
}

namespace {

std::optional<std::vector<InterfaceAddress>> read_fresh() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* a = list; a; a = a->ifa_next)
        addresses.push_back({a->ifa_name ? a->ifa_name : "", a->ifa_flags,
                             a->ifa_addr && a->ifa_addr->sa_family == AF_INET});
    freeifaddrs(list);
    return addresses;
}

}  // namespace

std::uint8_t check_local_network() {
    static InterfaceCache<std::optional<std::vector<InterfaceAddress>>> cache(read_fresh);
    auto addresses = cache.get();
    return addresses ? local_network_verdict(*addresses) : std::uint8_t{kUnverified};
}

Status request(std::string_view capability_id) {
    static constexpr std::array<std::string_view, 5> kKnown = {"inputCapture", "inputInjection", "screenCapture",
                                                               "network", "notifications"};
    for (auto known : kKnown)
        if (known == capability_id) return {};
    return failf("Unknown capability: {}", capability_id);
}

std::string_view capability_detail(std::string_view id, bool granted, Session session) {
    const bool through_x = id == "inputCapture" || id == "inputInjection" || id == "screenCapture";
    if (session == Session::Wayland && through_x && !granted) return kX11SessionNeeded;
    struct Text {
        std::string_view id;
        std::string_view granted;
        std::string_view missing;
    };
    static constexpr std::string_view kNotifications =
        "Optional. Manage connection notifications in your desktop's notification settings; notification delivery "
        "is not verified here.";
    static constexpr Text kTexts[] = {
        {"inputCapture", "Keyboard and mouse capture is active",
         "Corvane needs an X display with the XInput 2 extension to share this keyboard and mouse"},
        {"inputInjection", "Remote input injection is active",
         "Corvane needs the X server's XTEST extension to control this computer"},
        {"screenCapture", "Screen preview is available",
         "Corvane needs an X display whose screen it can read (MIT-SHM or XGetImage)"},
        {"network", "Discoverable on this network",
         "Corvane needs a network connection that is up, with an IPv4 address and multicast: connect to a local "
         "network"},
        {"notifications", kNotifications, kNotifications},
    };
    for (const auto& text : kTexts)
        if (text.id == id) return granted ? text.granted : text.missing;
    return {};
}

}  // namespace corvane::permissions
