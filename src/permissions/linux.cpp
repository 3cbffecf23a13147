#include "permissions/linux.hpp"

#include "base/random.hpp"
#include "permissions/permissions.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
// Xlib's macro would shadow corvane::Status.
#undef Status

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace corvane::permissions {

namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open_display() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    return DisplayPtr(XOpenDisplay(name));
}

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

template <bool (*Check)(Display*)>
bool ask() {
    auto display = open_display();
    return display && Check(display.get());
}

class LinuxChecks : public Checks {
public:
    bool capture() override { return ask<has_xinput2>(); }
    bool control() override { return ask<has_xtest>(); }
    bool screen() override { return ask<can_read_screen>(); }
    std::uint8_t probe_network() override { return probe_network_with_avahi(); }
};

// ------------------------------------------------------------ the Avahi probe

constexpr int kProbeSeconds = 4;
constexpr int kPollMillis = 200;

struct Probe {
    std::string name;
    std::uint8_t state = kNotChecked;
    AvahiEntryGroup* group = nullptr;
    AvahiServiceBrowser* browser = nullptr;
};

std::uint8_t verdict_of(int error) {
    return error == AVAHI_ERR_ACCESS_DENIED || error == AVAHI_ERR_NOT_PERMITTED ? kDenied : kUnverified;
}

void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
    auto* probe = static_cast<Probe*>(data);
    if (state == AVAHI_ENTRY_GROUP_FAILURE)
        probe->state = verdict_of(avahi_client_errno(avahi_entry_group_get_client(group)));
    else if (state == AVAHI_ENTRY_GROUP_COLLISION) probe->state = kUnverified;
}

void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol, AvahiBrowserEvent event,
               const char* name, const char*, const char*, AvahiLookupResultFlags, void* data) {
    auto* probe = static_cast<Probe*>(data);
    if (probe->state == kDenied) return;
    if (event == AVAHI_BROWSER_FAILURE) {
        probe->state = verdict_of(avahi_client_errno(avahi_service_browser_get_client(browser)));
        return;
    }
    // Our own instance, added, on a real interface.
    if (event == AVAHI_BROWSER_NEW && interface >= 0 && name && probe->name == name) probe->state = kVerified;
}

void start_probe(AvahiClient* client, Probe& probe) {
    probe.group = avahi_entry_group_new(client, on_group, &probe);
    if (!probe.group) {
        probe.state = verdict_of(avahi_client_errno(client));
        return;
    }
    int error = avahi_entry_group_add_service(probe.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                              probe.name.c_str(), "_corvane._tcp", "local", nullptr, 9, nullptr);
    if (!error) error = avahi_entry_group_commit(probe.group);
    if (error) {
        probe.state = verdict_of(error);
        return;
    }
    probe.browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, "_corvane._tcp", "local",
                                              AvahiLookupFlags(0), on_browse, &probe);
    if (!probe.browser) probe.state = verdict_of(avahi_client_errno(client));
}

void on_client(AvahiClient* client, AvahiClientState state, void* data) {
    auto* probe = static_cast<Probe*>(data);
    if (state == AVAHI_CLIENT_S_RUNNING && !probe->group && probe->state == kNotChecked) start_probe(client, *probe);
    else if (state == AVAHI_CLIENT_FAILURE) probe->state = verdict_of(avahi_client_errno(client));
}

}  // namespace

std::shared_ptr<Checks> linux_checks() { return std::make_shared<LinuxChecks>(); }

std::uint8_t probe_network_with_avahi() {
    Probe probe;
    probe.name = "Corvane-access-" + random_uuid_v4();
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (!poll) return kUnverified;
    int error = 0;
    // Created while the poll does not run yet: the callbacks come from iterate().
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), on_client, &probe, &error);
    if (!client) {
        avahi_simple_poll_free(poll);
        return verdict_of(error);
    }
    auto start = std::chrono::steady_clock::now();
    while (probe.state == kNotChecked) {
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(kProbeSeconds)) {
            probe.state = kUnverified;
            break;
        }
        if (avahi_simple_poll_iterate(poll, kPollMillis) < 0) probe.state = kUnverified;
    }
    // Freeing the group withdraws the advertisement on every path.
    if (probe.browser) avahi_service_browser_free(probe.browser);
    if (probe.group) avahi_entry_group_free(probe.group);
    avahi_client_free(client);
    avahi_simple_poll_free(poll);
    return probe.state;
}

Status request(std::string_view capability_id) {
    static constexpr std::array<std::string_view, 5> kKnown = {"inputCapture", "inputInjection", "screenCapture",
                                                               "network", "notifications"};
    for (auto known : kKnown)
        if (known == capability_id) return {};
    return failf("Unknown capability: {}", capability_id);
}

std::string_view capability_detail(std::string_view id, bool granted) {
    struct Text {
        std::string_view id;
        std::string_view granted;
        std::string_view missing;
    };
    static constexpr Text kTexts[] = {
        {"inputCapture", "Keyboard and mouse capture is active",
         "Corvane needs an X display with the XInput 2 extension to share this keyboard and mouse"},
        {"inputInjection", "Remote input injection is active",
         "Corvane needs the X server's XTEST extension to control this computer"},
        {"screenCapture", "Screen preview is available",
         "Corvane needs an X display whose screen it can read (MIT-SHM or XGetImage)"},
        {"network", "Discoverable on this network",
         "Corvane checks the local network through the Avahi daemon: start avahi-daemon and connect to a local "
         "network to verify it"},
    };
    for (const auto& text : kTexts)
        if (text.id == id) return granted ? text.granted : text.missing;
    return {};
}

}  // namespace corvane::permissions
