#pragma once
// A simulated desktop for the shell's tests: an Xvfb server with two
// monitors side by side, a window manager, a compositor and a session bus
// with a notification server and a tray host (both played by this process),
// and the shell's test application started on it. Every wait is bounded and
// fails with a message; everything started is stopped by the pid recorded.

#include "shell/tests/gui/control_client.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::shell::gui {

using namespace std::chrono_literals;

struct Notification {
    std::string summary;
    std::string body;
    std::string icon;
    std::string desktop_entry;  // the hint, empty when none was sent
    std::uint32_t id = 0;       // as the server numbered it
    bool closed = false;        // withdrawn by the program
};

// What a desktop serves on its session bus, played by this process on a
// thread of its own: a notification server and a tray host (the
// StatusNotifierWatcher), each while the object lives.
class BusServices {
public:
    struct Which {
        bool notifications = true;
        bool tray_host = true;
    };
    BusServices(const std::string& address, Which which);
    ~BusServices();
    BusServices(const BusServices&) = delete;
    BusServices& operator=(const BusServices&) = delete;

    GDBusConnection* connection() const { return connection_; }
    std::vector<Notification> notifications();
    // The tray item that registered last: its bus name and object path.
    std::optional<std::pair<std::string, std::string>> tray_item();
    void clear();

    // Recorded by the services; a new notification's number.
    std::uint32_t add_notification(Notification n);
    void close_notification(std::uint32_t id);
    void add_tray_item(std::string service, std::string path);

private:
    GDBusConnection* connection_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Notification> notifications_;
    std::uint32_t numbered_ = 0;
    std::optional<std::pair<std::string, std::string>> tray_item_;
};

// The desktop, made once for the whole test binary: two monitors side by
// side, each 1920x1080 or as CORVANE_TEST_MONITOR says ("2560x1440").
class Desktop {
public:
    struct Monitor {
        int width = 1920;
        int height = 1080;
    };
    static Desktop& get();
    static Monitor monitor_size();
    ~Desktop();

    const std::string& display() const { return display_; }
    const std::string& bus() const { return bus_; }
    const std::filesystem::path& dir() const { return dir_; }
    GDBusConnection* connection() const { return services_->connection(); }

    std::vector<Notification> notifications() { return services_->notifications(); }
    std::optional<std::pair<std::string, std::string>> tray_item() { return services_->tray_item(); }
    void clear() { services_->clear(); }
    // Stops the window manager (SIGSTOP) until resumed, as a slow machine
    // would keep it from events that are already queued.
    void pause_window_manager(bool paused);

private:
    Desktop();
    std::filesystem::path dir_;
    std::string display_;
    std::string bus_;
    std::vector<pid_t> pids_;
    pid_t window_manager_ = -1;
    std::unique_ptr<BusServices> services_;
};

// One run of the test application, driven through its control socket.
class App : public ControlClient {
public:
    // A launch that is to fail before it is resident opens no control socket
    // (`resident` false), and the run is not waited for.
    explicit App(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                 bool resident = true);
    ~App();

    // The exit status, or none when it did not end in time.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s);
    std::string log() const;
    // What the program wrote to its standard output and error.
    std::string output() const;
    pid_t pid() const { return pid_; }
    // For a program that never got ready: whether it ended, and how, or
    // where it waits.
    std::string where_it_is();
    // Confines the program to one CPU and leaves its bus thread only the time
    // that the others leave over: what it has queued for the bus is written
    // only while the main thread waits. `starved` false gives both back.
    void starve_bus_thread(bool starved = true);

private:
    pid_t pid_ = -1;
    std::filesystem::path control_;
    std::filesystem::path log_;
    std::filesystem::path output_;
};

// A session bus of one test's own, stopped with the object; `any_user` lets
// processes of other users connect.
class PrivateBus {
public:
    explicit PrivateBus(bool any_user = false);
    ~PrivateBus();
    const std::string& address() const { return address_; }
    void stop();

private:
    pid_t pid_ = -1;
    std::string address_;
};

// An X server of one test's own, 1280x720, with nothing on it, or only a
// window manager (`window_manager`), that the test can stop under the program.
class PrivateDisplay {
public:
    explicit PrivateDisplay(bool window_manager = false);
    ~PrivateDisplay();
    const std::string& name() const { return name_; }
    void stop();

private:
    pid_t pid_ = -1;
    pid_t window_manager_ = -1;
    std::string name_;
};

// Runs a command to its end within 20 s; its exit status (-1: none).
int run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                std::string* output = nullptr);

// Runs the test application to its end (20 s at most); its status and output.
int run_app(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, std::string* output);

// Runs the test application once more, as a second launch would, with
// `args`; its status, and its output in `output` when given.
std::optional<int> second_launch(const std::vector<std::string>& args = {"--minimized"}, std::string* output = nullptr,
                                 std::map<std::string, std::string> env = {});

// Whether the test application embeds the built page: a tree whose
// front-end is not built (web/dist) embeds a stand-in, and a test of the
// page then stops at once with kPageNotBuilt.
bool page_built();
inline constexpr const char* kPageNotBuilt = "the page is not built (web/dist): run `make web`, then build again";

}  // namespace corvane::shell::gui
