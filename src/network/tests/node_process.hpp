#pragma once
// One test_node process (src/network/tests/test_node.cpp) driven over its
// standard input and output, for the multi-process tests. The including
// test defines CORVANE_TEST_NODE, the node's path.

#include "model/codec/json_value.hpp"
#include "network/tests/eventually.hpp"
#include "storage/state.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace corvane::network::testing {

using codec::JsonValue;

// One test_node process on its own data directory, listening on `address`,
// started through `launcher` (for example `testhost run RUN HOST --env --`)
// with the node's `switches`.
class NodeProcess {
public:
    // A node answers every command within seconds (its own waits end after
    // 10 s) and ends soon after "quit"; past these limits it is stuck, and the
    // test fails at that step instead of running into CTest's time-out.
    static constexpr std::chrono::seconds kAnswerLimit{60};
    static constexpr std::chrono::seconds kQuitLimit{30};

    NodeProcess(std::filesystem::path dir, std::string address, std::vector<std::string> launcher = {},
                std::vector<std::string> switches = {})
        : dir_(std::move(dir)),
          address_(std::move(address)),
          launcher_(std::move(launcher)),
          switches_(std::move(switches)) {
        launch();
    }
    ~NodeProcess() { stop(); }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // Sends one command and gives its answer; fails the test on an error answer
    // unless `may_fail`.
    JsonValue call(JsonValue::Object command, bool may_fail = false) {
        const std::string line = write_json(JsonValue(std::move(command))) + "\n";
        EXPECT_EQ(::write(to_node_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        auto answer = read_answer();
        if (!may_fail) {
            EXPECT_TRUE(answer.get("ok")) << write_json(answer);
        }
        return answer;
    }
    JsonValue call(std::string cmd) { return call(JsonValue::Object{{"cmd", std::move(cmd)}}); }

    // The end of the process without warning: its channels die with it.
    void kill() {
        if (pid_ <= 0) return;
        killed_ = true;
        ::kill(pid_, SIGKILL);
        reap();
    }
    // A signal to the process: SIGSTOP freezes it as a hung program, its
    // channels open and its kernel still acknowledging; SIGCONT goes on.
    void send_signal(int signal) const {
        if (pid_ > 0) ::kill(pid_, signal);
    }
    // Starts the process again on the same data directory (on a new port).
    void restart() {
        stop();
        launch();
    }

    [[nodiscard]] std::string id() const { return id_; }
    // Reads the identity again (joining rotates the device key).
    void refresh() { read_info(); }
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
    // What another node needs to meet this one.
    [[nodiscard]] JsonValue::Object contact() const {
        return {{"peer", identity_},
                {"address", address_},
                {"port", JsonValue::from_uint(port_)},
                {"udpPort", JsonValue::from_uint(udp_port_)}};
    }
    [[nodiscard]] storage::PersistedState saved() const {
        return storage::StateStore::in_directory(dir_).value().load_or_create().value();
    }
    [[nodiscard]] JsonValue snapshot() {
        auto answer = call("snapshot");
        const JsonValue* s = answer.get("snapshot");
        return s ? *s : JsonValue();
    }
    // The details of the shell calls of that name, once there are `count`.
    std::vector<std::string> calls(const std::string& what, std::uint64_t count) {
        auto answer = call({{"cmd", "calls"}, {"what", what}, {"count", JsonValue::from_uint(count)}});
        std::vector<std::string> out;
        if (const auto* list = answer.get("calls"); list && list->as_array())
            for (const auto& c : *list->as_array()) out.push_back(*c.as_string());
        return out;
    }

private:
    void launch() {
        int in[2], out[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            // Nothing else of this process goes along: Asio opens its sockets
            // without close-on-exec, and a node holding the test's listeners
            // (a relay's, say) keeps their ports taken after they close.
            ::close_range(3, ~0U, 0);
            ::setenv("CORVANE_DATA_DIR", dir_.c_str(), 1);
            ::setenv("CORVANE_TEST_ADDRESS", address_.c_str(), 1);
            std::vector<std::string> words = launcher_;
            words.push_back(CORVANE_TEST_NODE);
            words.insert(words.end(), switches_.begin(), switches_.end());
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_node_ = in[1];
        from_node_ = out[0];
        buffered_.clear();
        auto ready = read_answer();
        ASSERT_TRUE(ready.get("ok")) << write_json(ready);
        read_info();
    }

    void read_info() {
        auto info = call("info");
        identity_ = *info.get("identity");
        id_ = *identity_.get("id")->as_string();
        EXPECT_EQ(*info.get("address")->as_string(), address_);
        port_ = info.get("port")->as_number()->u;
        udp_port_ = info.get("udpPort")->as_number()->u;
    }

    JsonValue read_answer() {
        const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
        std::size_t end;
        while ((end = buffered_.find('\n')) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd p{.fd = from_node_, .events = POLLIN, .revents = 0};
            const int ready = from_node_ < 0 || left.count() <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                stuck("answered nothing within " + std::to_string(kAnswerLimit.count()) + " s");
                return JsonValue(JsonValue::Object{{"error", "no answer: " + buffered_}});
            }
            char chunk[4096];
            const ssize_t n = ::read(from_node_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return JsonValue(JsonValue::Object{{"error", "no answer: " + std::exchange(buffered_, {})}});
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        auto parsed = codec::parse_json(line);
        return parsed ? *parsed : JsonValue(JsonValue::Object{{"error", "no answer: " + line}});
    }

    // Fails the test with the stacks of a node that is stuck, then ends it.
    void stuck(const std::string& what) {
        ADD_FAILURE() << "test_node " << pid_ << " " << what;
        if (pid_ <= 0) return;
        const std::string dump = "gdb -batch -nx -p " + std::to_string(pid_) +
                                 " -ex 'thread apply all bt' </dev/null >&2 2>/dev/null";
        if (std::system("command -v gdb >/dev/null 2>&1") == 0) (void)!std::system(dump.c_str());
        killed_ = true;
        ::kill(pid_, SIGKILL);
    }

    void stop() {
        if (pid_ <= 0) return;
        const std::string quit = "{\"cmd\":\"quit\"}\n";
        (void)!::write(to_node_, quit.data(), quit.size());
        reap();
    }

    void reap() {
        ::close(to_node_);
        if (from_node_ >= 0) ::close(from_node_);
        from_node_ = -1;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + kQuitLimit;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                stuck("did not end within " + std::to_string(kQuitLimit.count()) + " s");
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!killed_) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "test_node ended with status " << status;
        }
        killed_ = false;
        pid_ = -1;
    }

    std::filesystem::path dir_;
    std::string address_;
    std::vector<std::string> launcher_, switches_;
    pid_t pid_ = -1;
    bool killed_ = false;
    int to_node_ = -1;
    int from_node_ = -1;
    std::string buffered_;
    std::string id_;
    std::uint64_t port_ = 0, udp_port_ = 0;
    JsonValue identity_;
};

// Proposes that `viewer` watch `target` until `shown` holds, each look at
// most `wait` long. The grant and the viewer's stream request travel on
// channels of their own, so a request can reach the target before the grant
// it follows; the target refuses it and the view ends, the one failure here
// that a second proposal (the user's next crossing) gets past.
inline bool viewed(NodeProcess& viewer, const NodeProcess& target, const std::function<bool()>& shown,
                   std::chrono::milliseconds wait) {
    constexpr std::string_view kOvertaken = "Remote view stopped: screen-sharing computer closed before the stream started";
    for (int proposal = 0; proposal < 3; ++proposal) {
        const std::size_t closed_before = viewer.calls("hide_pip", 0).size();
        viewer.call({{"cmd", "propose_video"}, {"target", target.id()}});
        bool overtaken = false;
        const bool ended = eventually(
            [&] {
                if (shown()) return true;
                const JsonValue view = viewer.snapshot();
                const JsonValue* runtime = view.get("runtime");
                const JsonValue* lease = runtime->get("videoLease");
                const JsonValue* error = runtime->get("lastError");
                overtaken = (!lease || lease->is_null()) && error && error->as_string() &&
                            *error->as_string() == kOvertaken && viewer.calls("hide_pip", 0).size() > closed_before;
                return overtaken;
            },
            wait);
        if (!overtaken) return ended;
    }
    return false;
}

}  // namespace corvane::network::testing
