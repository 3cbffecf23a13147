#pragma once
// The test side of a program's control socket (shell/tests/gui/control.hpp):
// requests as JSON lines, each answer awaited for a bounded time, failures
// reported to the running test.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell::gui {

// The program's answer to a script whose window went before it answered.
inline constexpr std::string_view kWindowWent = "the window closed before the script answered";
// The answer to a request for a window that is not open.
inline constexpr std::string_view kNoSuchWindow = "no such window";

using namespace std::chrono_literals;

// Waits until `done` holds, checking every 50 ms; false after `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// One line read from `fd` within `limit`; none at the end or the limit.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit);

class ControlClient {
public:
    // `answer_limit`: how long a request's answer is awaited.
    explicit ControlClient(std::chrono::milliseconds answer_limit = 20s) : answer_limit_(answer_limit) {}
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Connects once the socket exists; false when it did not within `limit`.
    bool connect(const std::filesystem::path& path, std::chrono::milliseconds limit);

    // One control request; the answer's "value", or fails the test.
    std::string call(const std::string& request_json);
    // The failure text of a control request that must fail.
    std::string failure(const std::string& request_json);
    // Waits until the window's page has loaded with its bridge.
    void wait_page(const std::string& window);
    // A function body run in a window's page, awaited; its JSON value.
    std::string script(const std::string& window, const std::string& body);
    // A script that may close its own window, as a click on an answer does:
    // true when it returned true or its window went before it answered.
    bool act(const std::string& window, const std::string& body);
    // A script in a window that may close meanwhile (a view that ends): its
    // JSON value, or "null" when the window is gone or went before it answered.
    std::string probe(const std::string& window, const std::string& body);
    std::optional<unsigned long> xid(const std::string& window);
    // Requests written at once, so that the program takes them one after
    // another with nothing of the test between them; every answer, in the
    // order they came.
    std::vector<std::string> together(const std::vector<std::string>& requests);

private:
    std::optional<std::string> exchange(const std::string& request_json);
    // After an answer that did not come: a new connection, so that the late
    // answer is never read as the next request's.
    void reconnect();
    std::chrono::milliseconds answer_limit_;
    std::filesystem::path path_;
    int socket_ = -1;
};

}  // namespace corvane::shell::gui
