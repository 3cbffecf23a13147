#pragma once
// One test_node process (src/network/tests/test_node.cpp) driven over its
// standard input and output, for the multi-process tests. The including
// test defines CORVANE_TEST_NODE, the node's path.

#include "model/codec/json_value.hpp"
#include "storage/state.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::network::testing {

using codec::JsonValue;

// One test_node process on its own data directory, listening on `address`,
// started through `launcher` (for example `testhost run RUN HOST --env --`)
// with the node's `switches`.
class NodeProcess {
public:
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
        from_node_ = ::fdopen(out[0], "r");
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
        std::string line;
        for (int c; from_node_ && (c = std::fgetc(from_node_)) != EOF && c != '\n';)
            line.push_back(static_cast<char>(c));
        auto parsed = codec::parse_json(line);
        return parsed ? *parsed : JsonValue(JsonValue::Object{{"error", "no answer: " + line}});
    }

    void stop() {
        if (pid_ <= 0) return;
        const std::string quit = "{\"cmd\":\"quit\"}\n";
        (void)!::write(to_node_, quit.data(), quit.size());
        reap();
    }

    void reap() {
        ::close(to_node_);
        if (from_node_) std::fclose(from_node_);
        from_node_ = nullptr;
        int status = 0;
        ::waitpid(pid_, &status, 0);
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
    std::FILE* from_node_ = nullptr;
    std::string id_;
    std::uint64_t port_ = 0, udp_port_ = 0;
    JsonValue identity_;
};

}  // namespace corvane::network::testing
