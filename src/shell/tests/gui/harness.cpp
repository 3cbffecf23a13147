#include "shell/tests/gui/harness.hpp"

#include "shell/tests/gui/notifications_interface.hpp"

#include "model/codec/json_value.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

extern char** environ;

namespace corvane::shell::gui {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> environment(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : overrides) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
            const fs::path& output = "/dev/null") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto envs = environment(env);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "could not start " << argv[0] << ": " << std::strerror(rc);
        return -1;
    }
    return pid;
}

// The child's wait status once it ends within `limit`; otherwise it is
// killed and reaped, and there is none.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    return status;
}

// Asks the child to end, and ends it when it does not within 5 s: a
// window manager can miss its SIGTERM, and the test would wait for ever.
void terminate(pid_t pid) {
    kill(pid, SIGTERM);
    (void)reap_within(pid, 5s);
}

int run_and_wait(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    pid_t pid = spawn(argv, env);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ------------------------------------------------------------ bus services

const std::string kServices = std::string("<node>") + kNotificationsInterface +
                              "<interface name='org.kde.StatusNotifierWatcher'>"
                              "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
                              "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
                              "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
                              "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
                              "<property name='ProtocolVersion' type='i' access='read'/>"
                              "</interface></node>";

void on_call(GDBusConnection*, const char* sender, const char*, const char* interface, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* desktop = static_cast<BusServices*>(data);
    std::string m = method;
    if (m == "GetCapabilities") {
        const char* caps[] = {"body", "body-markup", nullptr};
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    }
    if (m == "Notify") {
        const char *app, *icon, *summary, *body;
        guint32 replaces;
        GVariant* hints = nullptr;
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, &hints,
                      nullptr);
        const char* entry = nullptr;
        if (!g_variant_lookup(hints, "desktop-entry", "&s", &entry)) entry = "";
        const auto id = desktop->add_notification({summary, body, icon, entry});
        g_variant_unref(hints);
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }
    if (m == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        desktop->close_notification(id);
    }
    if (m == "GetServerInformation")
        return g_dbus_method_invocation_return_value(invocation,
                                                     g_variant_new("(ssss)", "test", "corvane", "1", "1.2"));
    if (m == "RegisterStatusNotifierItem") {
        const char* item = nullptr;
        g_variant_get(parameters, "(&s)", &item);
        // The item names either its object path (on the sender) or its bus name.
        std::string path = item && item[0] == '/' ? item : "/StatusNotifierItem";
        std::string service = item && item[0] == '/' ? sender : item;
        desktop->add_tray_item(service, path);
    }
    (void)interface;
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer) {
    std::string p = name;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

const GDBusInterfaceVTable kVTable = {on_call, on_property, nullptr, {}};

}  // namespace

BusServices::BusServices(const std::string& address, Which which) {
    std::promise<void> ready;
    thread_ = std::thread([this, address, which, &ready] {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        connection_ =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kServices.c_str(), nullptr);
        std::vector<const char*> names;
        if (connection_ && which.notifications) {
            g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0],
                                              &kVTable, this, nullptr, nullptr);
            names.push_back("org.freedesktop.Notifications");
        }
        if (connection_ && which.tray_host) {
            g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[1], &kVTable,
                                              this, nullptr, nullptr);
            names.push_back("org.kde.StatusNotifierWatcher");
        }
        g_dbus_node_info_unref(node);
        for (const char* name : names) {
            GVariant* r = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        // Ready once the loop runs: a quit before g_main_loop_run starts
        // would be forgotten, and the destructor would wait for ever.
        GSource* running = g_idle_source_new();
        g_source_set_callback(
            running,
            [](gpointer promise) -> gboolean {
                static_cast<std::promise<void>*>(promise)->set_value();
                return G_SOURCE_REMOVE;
            },
            &ready, nullptr);
        g_source_attach(running, context);
        g_source_unref(running);
        g_main_loop_run(loop_);
        // The names go with the connection: the bus tells their watchers.
        if (connection_) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop_);
        g_main_context_unref(context);
    });
    ready.get_future().wait();
    if (!connection_) ADD_FAILURE() << "the bus services could not reach " << address;
}

BusServices::~BusServices() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (connection_) g_object_unref(connection_);
}

std::uint32_t BusServices::add_notification(Notification n) {
    std::lock_guard lock(mutex_);
    n.id = ++numbered_;
    notifications_.push_back(std::move(n));
    return numbered_;
}
void BusServices::close_notification(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    for (auto& n : notifications_)
        if (n.id == id) n.closed = true;
}
void BusServices::add_tray_item(std::string service, std::string path) {
    std::lock_guard lock(mutex_);
    tray_item_ = std::make_pair(std::move(service), std::move(path));
}
std::vector<Notification> BusServices::notifications() {
    std::lock_guard lock(mutex_);
    return notifications_;
}
std::optional<std::pair<std::string, std::string>> BusServices::tray_item() {
    std::lock_guard lock(mutex_);
    return tray_item_;
}
void BusServices::clear() {
    std::lock_guard lock(mutex_);
    notifications_.clear();
    tray_item_.reset();
}

Desktop& Desktop::get() {
    static Desktop desktop;
    return desktop;
}

Desktop::Monitor Desktop::monitor_size() {
    const char* size = std::getenv("CORVANE_TEST_MONITOR");
    Monitor m;
    if (size && std::sscanf(size, "%dx%d", &m.width, &m.height) == 2 && m.width > 0 && m.height > 0) return m;
    return {};
}

Desktop::Desktop() {
    dir_ = fs::temp_directory_path() / ("corvane-shell-gui-" + std::to_string(getpid()));
    // Left by a killed run whose pid this one got again: its stale control
    // socket would keep a program of this run from opening its own.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);

    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // Two monitors side by side, of the size asked, at about 96 dpi.
    const auto m = monitor_size();
    const auto screen = std::to_string(2 * m.width) + "x" + std::to_string(m.height) + "x24";
    const auto monitor = [&](int left) {
        return std::to_string(m.width) + "/" + std::to_string(m.width * 254 / 960) + "x" + std::to_string(m.height) +
               "/" + std::to_string(m.height * 254 / 960) + "+" + std::to_string(left) + "+0";
    };
    pid_t xvfb = spawn(
        {"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset", "-displayfd", std::to_string(fds[1])}, {},
        dir_ / "xvfb.log");
    close(fds[1]);
    pids_.push_back(xvfb);
    auto number = read_line(fds[0], 15s);
    close(fds[0]);
    if (!number) throw std::runtime_error("Xvfb did not start within 15 s");
    display_ = ":" + *number;
    std::map<std::string, std::string> x{{"DISPLAY", display_}};
    run_and_wait({"xrandr", "--setmonitor", "LEFT", monitor(0), "screen"}, x);
    run_and_wait({"xrandr", "--setmonitor", "RIGHT", monitor(m.width), "none"}, x);
    run_and_wait({"xrandr", "--output", "screen", "--primary"}, x);

    int bus_fds[2];
    if (pipe(bus_fds) != 0) throw std::runtime_error("pipe");
    pid_t bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(bus_fds[1])}, {},
                      dir_ / "bus.log");
    close(bus_fds[1]);
    pids_.push_back(bus);
    auto address = read_line(bus_fds[0], 15s);
    close(bus_fds[0]);
    if (!address) throw std::runtime_error("the session bus did not start within 15 s");
    bus_ = *address;

    window_manager_ = spawn({"openbox", "--sm-disable"}, x, dir_ / "openbox.log");
    pids_.push_back(window_manager_);
    pids_.push_back(spawn({"xcompmgr"}, x, dir_ / "xcompmgr.log"));
    // The window manager is ready once it has set its work area.
    if (!eventually([&] { return run_and_wait({"sh", "-c", "xprop -root _NET_WORKAREA | grep -q ="}, x) == 0; }, 15s))
        throw std::runtime_error("the window manager did not start within 15 s");

    services_ = std::make_unique<BusServices>(bus_, BusServices::Which{});
}

Desktop::~Desktop() {
    services_.reset();
    pause_window_manager(false);
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it)
        if (*it > 0) terminate(*it);
    // Kept when asked, to read the programs' output after a failure.
    std::error_code ec;
    if (!std::getenv("CORVANE_TEST_KEEP")) fs::remove_all(dir_, ec);
}

void Desktop::pause_window_manager(bool paused) {
    if (window_manager_ > 0) kill(window_manager_, paused ? SIGSTOP : SIGCONT);
}

PrivateBus::PrivateBus(bool any_user) {
    auto& d = Desktop::get();
    auto config = d.dir() / ("bus-" + std::to_string(getpid()) + "-" +
                             std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".conf");
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                             "<auth>EXTERNAL</auth><policy context=\"default\">"
                          << (any_user ? "<allow user=\"*\"/>" : "")
                          << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = spawn(
        {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=" + std::to_string(fds[1])},
        {}, d.dir() / "private-bus.log");
    close(fds[1]);
    auto address = read_line(fds[0], 15s);
    close(fds[0]);
    if (!address) ADD_FAILURE() << "the private bus did not start within 15 s";
    else address_ = *address;
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
    if (pid_ <= 0) return;
    terminate(pid_);
    pid_ = -1;
}

PrivateDisplay::PrivateDisplay(bool window_manager) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = spawn({"Xvfb", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset", "-displayfd",
                  std::to_string(fds[1])},
                 {}, Desktop::get().dir() / "private-xvfb.log");
    close(fds[1]);
    auto number = read_line(fds[0], 15s);
    close(fds[0]);
    if (!number) ADD_FAILURE() << "the private X server did not start within 15 s";
    else name_ = ":" + *number;
    if (!window_manager || name_.empty()) return;
    const std::map<std::string, std::string> x{{"DISPLAY", name_}};
    window_manager_ = spawn({"openbox", "--sm-disable"}, x, Desktop::get().dir() / "private-openbox.log");
    if (!eventually([&] { return run_and_wait({"sh", "-c", "xprop -root _NET_WORKAREA | grep -q ="}, x) == 0; }, 15s))
        ADD_FAILURE() << "the private window manager did not start within 15 s";
}

PrivateDisplay::~PrivateDisplay() { stop(); }

void PrivateDisplay::stop() {
    if (window_manager_ > 0) terminate(std::exchange(window_manager_, -1));
    if (pid_ <= 0) return;
    terminate(pid_);
    pid_ = -1;
}

int run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                std::string* output) {
    auto& d = Desktop::get();
    auto file = d.dir() / "command.out";
    std::error_code ec;
    fs::remove(file, ec);
    pid_t pid = spawn(argv, env, file);
    if (pid <= 0) return -1;
    const auto status = reap_within(pid, 20s);
    if (!status) return -1;
    if (output) *output = read_file(file);
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// ------------------------------------------------------------ the application

namespace {

std::map<std::string, std::string> app_environment(const fs::path& control, const fs::path& log) {
    auto& d = Desktop::get();
    return {{"DISPLAY", d.display()},
            {"DBUS_SESSION_BUS_ADDRESS", d.bus()},
            {"NO_AT_BRIDGE", "1"},
            {"XDG_RUNTIME_DIR", (d.dir() / "runtime").string()},
            {"XDG_CONFIG_HOME", (d.dir() / "config").string()},
            {"HOME", d.dir().string()},
            {"CORVANE_TEST_CONTROL", control.string()},
            {"CORVANE_TEST_LOG", log.string()},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            // The toolkit's caches are not leaks of ours; exits are checked by status.
            {"ASAN_OPTIONS", "detect_leaks=0"}};
}

int counter = 0;

}  // namespace

App::App(std::vector<std::string> args, std::map<std::string, std::string> env, bool resident) {
    auto& d = Desktop::get();
    ++counter;
    control_ = d.dir() / ("control-" + std::to_string(counter));
    log_ = d.dir() / ("app-" + std::to_string(counter) + ".log");
    output_ = d.dir() / ("app-" + std::to_string(counter) + ".out");
    auto vars = app_environment(control_, log_);
    for (auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> argv = {SHELL_TEST_APP};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, vars, output_);
    if (resident && !connect(control_, 30s))
        ADD_FAILURE() << "the shell did not open its control socket within 30 s; log:\n"
                      << log() << "\noutput:\n"
                      << output() << "\n"
                      << where_it_is();
}

// A program that never became ready: whether it ended, and how, or where
// each of its threads waits (a backtrace when gdb is there to take one).
std::string App::where_it_is() {
    int status = 0;
    if (pid_ <= 0) return "it was not started";
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status));
        return "it exited with status " + std::to_string(WEXITSTATUS(status));
    }
    std::string text = "it still runs; its threads:\n";
    const fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::string comm = read_file(task.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        text += task.path().filename().string() + " " + comm + " waits in " + read_file(task.path() / "wchan") + "\n";
    }
    std::string backtrace;
    if (access("/usr/bin/gdb", X_OK) == 0 &&
        run_command({"gdb", "-p", std::to_string(pid_), "-batch", "-ex", "thread apply all bt"}, {}, &backtrace) == 0)
        text += backtrace;
    return text;
}

App::~App() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> App::wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void App::starve_bus_thread(bool starved) {
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &own)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    bool found = false;
    std::error_code gone;  // a program that has ended has no threads to give back
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid_) / "task", gone)) {
        auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        sched_setaffinity(tid, sizeof(cpu_set_t), starved ? &one : &own);
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name != "gdbus") continue;
        sched_param none{};
        found = sched_setscheduler(tid, starved ? SCHED_IDLE : SCHED_OTHER, &none) == 0;
    }
    if (starved) {
        EXPECT_TRUE(found) << "the program's bus thread";
    }
}

std::string App::log() const { return read_file(log_); }

bool page_built() { return CORVANE_PAGE_BUILT != 0; }
std::string App::output() const { return read_file(output_); }

int run_app(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, std::string* output) {
    auto& d = Desktop::get();
    auto vars = app_environment(d.dir() / "control-run", d.dir() / "run.log");
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> argv = {SHELL_TEST_APP};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, vars, output);
}

std::optional<int> second_launch(const std::vector<std::string>& args, std::string* output,
                                 std::map<std::string, std::string> env) {
    auto& d = Desktop::get();
    auto vars = app_environment(d.dir() / "control-second", d.dir() / "second.log");
    for (auto& [k, v] : env) vars[k] = std::move(v);
    std::vector<std::string> argv = {SHELL_TEST_APP};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto out = d.dir() / "second.out";
    std::error_code ec;
    fs::remove(out, ec);
    pid_t pid = spawn(argv, vars, out);
    const auto status = reap_within(pid, 20s);
    if (output) *output = read_file(out);
    if (!status) return std::nullopt;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

}  // namespace corvane::shell::gui
