#pragma once
// A computer of the multi-host tests and benchmarks that runs the program's
// wiring: corvane_test_node inside a simulated computer, with real LAN
// discovery, driven by its JSON commands. Needs CORVANE_TEST_NODE.

#include "testhost.hpp"

#include "base/random.hpp"
#include "model/codec/json_value.hpp"
#include "storage/state.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::discovery::testing {

// One test_node in a host, on its own data directory: the program's wiring
// with real discovery (CORVANE_TEST_DISCOVERY=1), driven by its commands.
class CoreNode {
public:
    // `saved` is written to the data directory first; `env` adds variables.
    CoreNode(testhost::Hosts& hosts, std::string host, const std::optional<storage::PersistedState>& saved,
             std::vector<std::string> env = {})
        : host_(std::move(host)), dir_(std::filesystem::temp_directory_path() / ("corvane-node-" + random_uuid_v4())) {
        std::filesystem::create_directories(dir_);
        if (saved) {
            auto store = storage::StateStore::in_directory(dir_);
            if (!store || !store->save(*saved)) {
                problem_ = "the saved state could not be written";
                return;
            }
        }
        argv_ = {"env", "CORVANE_TEST_DISCOVERY=1", "CORVANE_DATA_DIR=" + dir_.string(),
                 "CORVANE_TEST_ADDRESS=" + hosts.address(host_)};
        argv_.insert(argv_.end(), env.begin(), env.end());
        argv_.push_back(CORVANE_TEST_NODE);
        launch(hosts);
    }
    ~CoreNode() {
        process_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    CoreNode(const CoreNode&) = delete;
    CoreNode& operator=(const CoreNode&) = delete;

    // Why the node is not running, if it is not.
    [[nodiscard]] const std::optional<std::string>& problem() const { return problem_; }

    // Sends one command and gives its answer: {"ok":true,...} or {"error":...}.
    codec::JsonValue call(codec::JsonValue::Object command) {
        using codec::JsonValue;
        if (!process_) return JsonValue(JsonValue::Object{{"error", "not running"}});
        if (auto sent = process_->write_line(codec::write_json(JsonValue(std::move(command)))); !sent)
            return JsonValue(JsonValue::Object{{"error", sent.error().full()}});
        return answer();
    }
    // The snapshot, or an empty one when there is no answer.
    codec::JsonValue snapshot() {
        using codec::JsonValue;
        auto reply = call({{"cmd", "snapshot"}});
        const JsonValue* s = reply.get("snapshot");
        return s ? *s : JsonValue(JsonValue::Object{{"nearbyDevices", JsonValue::Array{}}});
    }
    // Reads the identity again (joining rotates the device key).
    void refresh() {
        auto info = call({{"cmd", "info"}});
        if (const auto* identity = info.get("identity")) id_ = *identity->get("id")->as_string();
    }
    // The end of this computer: its node dies without a word.
    void vanish() { process_.reset(); }
    // The program started again on the same data directory.
    void restart(testhost::Hosts& hosts) {
        process_.reset();
        problem_.reset();
        answers_ = 0;
        launch(hosts);
    }

    // What the node logged (its output lines other than answers).
    [[nodiscard]] std::string log() const {
        std::string out;
        if (process_)
            for (const auto& l : process_->lines())
                if (!l.starts_with("{")) out += "\n  " + l;
        return out;
    }

    [[nodiscard]] const std::string& id() const { return id_; }
    [[nodiscard]] const std::string& host() const { return host_; }
    [[nodiscard]] pid_t pid() const { return process_ ? process_->pid() : -1; }

private:
    void launch(testhost::Hosts& hosts) {
        auto p = hosts.spawn(host_, argv_, testhost::Input::Pipe);
        if (!p) {
            problem_ = p.error().full();
            return;
        }
        process_ = std::move(*p);
        if (auto ready = answer(); !ready.get("ok")) {
            problem_ = host_ + " did not start: " + codec::write_json(ready);
            return;
        }
        refresh();
    }

    // The next answer line; log lines on the same output are skipped.
    codec::JsonValue answer() {
        using codec::JsonValue;
        std::size_t seen = 0;
        const std::size_t wanted = ++answers_;
        auto line =
            process_->wait_for_line([&](const std::string& l) { return l.starts_with("{") && ++seen == wanted; },
                                    testhost::Seconds(15), "answer");
        if (!line) return JsonValue(JsonValue::Object{{"error", line.error().full()}});
        auto parsed = codec::parse_json(*line);
        return parsed ? *parsed : JsonValue(JsonValue::Object{{"error", "not JSON: " + *line}});
    }

    std::string host_;
    std::filesystem::path dir_;
    std::vector<std::string> argv_;
    std::unique_ptr<testhost::Process> process_;
    std::optional<std::string> problem_;
    std::size_t answers_ = 0;
    std::string id_;
};

}  // namespace corvane::discovery::testing
