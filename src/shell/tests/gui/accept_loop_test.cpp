// The control socket's accept loop when the program's descriptors run out.

#include "shell/tests/gui/accept_loop.hpp"

#include "base/random.hpp"

#include <gio/gunixsocketaddress.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::shell::testing {
namespace {

// The GLib log lines written meanwhile, counted instead of printed.
struct CountedLog {
    CountedLog() {
        g_log_set_writer_func(
            [](GLogLevelFlags, const GLogField*, gsize, gpointer data) {
                ++*static_cast<int*>(data);
                return G_LOG_WRITER_HANDLED;
            },
            &lines, nullptr);
    }
    int lines = 0;
};

// Runs the default main context for `span` of real time.
void run_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {}
        usleep(1000);
    }
}

TEST(ControlAcceptLoop, RunningOutOfDescriptorsIsToldOnceAndAcceptingGoesOnAfterwards) {
    CountedLog log;
    const auto path = std::filesystem::temp_directory_path() / ("corvane-accept-" + random_uuid_v4());
    GSocketListener* listener = g_socket_listener_new();
    GSocketAddress* address = g_unix_socket_address_new(path.c_str());
    ASSERT_TRUE(g_socket_listener_add_address(listener, address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                              nullptr, nullptr, nullptr));
    g_object_unref(address);
    int served = 0;
    start_accepting(listener, [&](GSocketConnection* connection) {
        ++served;
        g_object_unref(connection);
    });

    // A client waits in the backlog while this process has no descriptor left.
    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit few = before;
    few.rlim_cur = static_cast<rlim_t>(client) + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    run_for(std::chrono::milliseconds(500));
    const int told = log.lines, served_meanwhile = served;
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(told, 1) << "each failed accept was told";
    EXPECT_EQ(served_meanwhile, 0);

    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (served == 0 && std::chrono::steady_clock::now() < guard) run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(served, 1) << "the waiting client was never served";
    EXPECT_EQ(log.lines, 1);
    ::close(client);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace corvane::shell::testing
