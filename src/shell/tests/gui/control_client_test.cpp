// The test side of the control socket when an answer comes too late.

#include "shell/tests/gui/control_client.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace corvane::shell::gui {
namespace {

void answer(int fd, const std::string& value) {
    auto line = R"({"ok":true,"value":")" + value + "\"}\n";
    (void)send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

// A program that answers its first request only once the next one has come,
// on this connection or on a new one, each on the connection it came on.
void serve_late(int listener) {
    int first = accept(listener, nullptr, nullptr);
    (void)read_line(first, 5s);
    bool first_open = true;
    while (true) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {first, static_cast<short>(first_open ? POLLIN : 0), 0}};
        if (poll(fds, 2, 5000) <= 0) break;
        if (fds[0].revents & POLLIN) {
            int second = accept(listener, nullptr, nullptr);
            answer(first, "first");
            (void)read_line(second, 5s);
            answer(second, "second");
            close(second);
            break;
        }
        auto next = read_line(first, 5s);
        if (!next) {
            first_open = false;
            continue;
        }
        answer(first, "first");
        answer(first, "second");
        break;
    }
    close(first);
}

TEST(ControlClient, AnAnswerThatCameTooLateIsNotTakenForTheNextRequests) {
    auto path = std::filesystem::path(testing::TempDir()) / ("control-" + std::to_string(getpid()));
    std::filesystem::remove(path);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    std::thread program(serve_late, listener);

    ControlClient client(300ms);
    ASSERT_TRUE(client.connect(path, 5s));
    EXPECT_NONFATAL_FAILURE(client.call(R"({"op":"first"})"), "no answer within 300 ms");
    EXPECT_EQ(client.call(R"({"op":"second"})"), R"("second")");

    program.join();
    close(listener);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace corvane::shell::gui
