#include "shell/tests/gui/control_client.hpp"

#include "model/codec/json_value.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>

namespace corvane::shell::gui {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// Reads one line from `fd` within the limit.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

ControlClient::~ControlClient() {
    if (socket_ >= 0) close(socket_);
}

bool ControlClient::connect(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    path_ = path;
    return eventually(
        [&] {
            if (!std::filesystem::exists(path)) return false;
            socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
            close(socket_);
            socket_ = -1;
            return false;
        },
        limit);
}

std::optional<std::string> ControlClient::exchange(const std::string& request) {
    if (socket_ < 0) return std::nullopt;
    auto line = request + "\n";
    if (write(socket_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ADD_FAILURE() << "control request not sent: " << request;
        return std::nullopt;
    }
    auto answer = read_line(socket_, answer_limit_);
    if (!answer) {
        ADD_FAILURE() << "no answer within " << answer_limit_.count() << " ms to " << request;
        reconnect();
    }
    return answer;
}

void ControlClient::reconnect() {
    if (socket_ >= 0) close(std::exchange(socket_, -1));
    if (!connect(path_, 5s)) ADD_FAILURE() << "could not connect again to " << path_;
}

std::string ControlClient::call(const std::string& request) {
    auto answer = exchange(request);
    if (!answer) return "null";
    auto parsed = codec::parse_json(*answer);
    const auto* ok = parsed ? parsed->get("ok") : nullptr;
    if (!ok || !ok->as_bool() || !*ok->as_bool()) {
        ADD_FAILURE() << "control request failed: " << request << " -> " << *answer;
        return "null";
    }
    const auto* value = parsed->get("value");
    return value ? codec::write_json(*value) : "null";
}

std::string ControlClient::failure(const std::string& request) {
    auto answer = exchange(request);
    if (!answer) return "";
    auto parsed = codec::parse_json(*answer);
    const auto* error = parsed ? parsed->get("error") : nullptr;
    if (!error || !error->as_string()) {
        ADD_FAILURE() << "control request did not fail: " << request << " -> " << *answer;
        return "";
    }
    return *error->as_string();
}

namespace {

// The request that runs a function body in a window's page.
std::string script_request(const std::string& window, const std::string& body) {
    codec::JsonValue::Object request{{"op", "call"}, {"window", window}, {"script", body}};
    return codec::write_json(codec::JsonValue(std::move(request)));
}

}  // namespace

void ControlClient::wait_page(const std::string& window) {
    auto text =
        script_request(window, "return document.readyState === 'complete' && typeof window.__CORVANE__ === 'object'");
    bool loaded = eventually(
        [&] {
            auto answer = exchange(text);
            return answer && answer->find(R"("value":true)") != std::string::npos;
        },
        20s);
    if (!loaded) ADD_FAILURE() << "the page of " << window << " did not load within 20 s";
}

std::string ControlClient::script(const std::string& window, const std::string& body) {
    return call(script_request(window, body));
}

bool ControlClient::act(const std::string& window, const std::string& body) {
    auto text = script_request(window, body);
    auto answer = exchange(text);
    if (!answer) return false;
    auto parsed = codec::parse_json(*answer);
    const auto* value = parsed ? parsed->get("value") : nullptr;
    const auto* error = parsed ? parsed->get("error") : nullptr;
    if (value && value->as_bool() && *value->as_bool()) return true;
    if (error && error->as_string() && *error->as_string() == kWindowWent) return true;
    if (error) ADD_FAILURE() << "control request failed: " << text << " -> " << *answer;
    return false;
}

std::string ControlClient::probe(const std::string& window, const std::string& body) {
    auto text = script_request(window, body);
    auto answer = exchange(text);
    if (!answer) return "null";
    auto parsed = codec::parse_json(*answer);
    const auto* value = parsed ? parsed->get("value") : nullptr;
    const auto* error = parsed ? parsed->get("error") : nullptr;
    const auto* said = error ? error->as_string() : nullptr;
    if (said && (*said == kNoSuchWindow || *said == kWindowWent)) return "null";
    if (error || !value) {
        ADD_FAILURE() << "control request failed: " << text << " -> " << *answer;
        return "null";
    }
    return codec::write_json(*value);
}

std::vector<std::string> ControlClient::together(const std::vector<std::string>& requests) {
    std::string lines;
    for (const auto& request : requests) lines += request + "\n";
    std::vector<std::string> answers;
    if (socket_ < 0 || write(socket_, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) {
        ADD_FAILURE() << "control requests not sent: " << lines;
        return answers;
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        auto answer = read_line(socket_, answer_limit_);
        if (!answer) {
            ADD_FAILURE() << answers.size() << " of " << requests.size() << " answers within "
                          << answer_limit_.count() << " ms to\n" << lines;
            reconnect();
            break;
        }
        answers.push_back(std::move(*answer));
    }
    return answers;
}

std::optional<unsigned long> ControlClient::xid(const std::string& window) {
    auto value = call(R"({"op":"xid","window":)" + codec::write_json(codec::JsonValue(window)) + "}");
    if (value == "null") return std::nullopt;
    return std::stoul(value);
}

}  // namespace corvane::shell::gui
