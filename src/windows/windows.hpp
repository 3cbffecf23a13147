#pragma once
// The windows, notifications and user-interface events of the desktop
// shell. This headless build has no windows: every call is written to the
// application handle's record, which tests read.

#include "base/result.hpp"
#include "core/ui_records.hpp"
#include "model/codec/codec.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::windows {

// One call the shell was asked to make: the operation's name and its
// argument as text ("" when it has none).
struct Call {
    std::string what;
    std::string detail;
    friend bool operator==(const Call&, const Call&) = default;
};

// An emitted user-interface event with its compact JSON payload.
struct Event {
    std::string name;
    std::string payload;
};

class Record {
public:
    void add_call(std::string what, std::string detail = {});
    void add_event(std::string name, std::string payload);
    [[nodiscard]] std::vector<Call> calls() const;
    // The details of the calls named `what`, in order.
    [[nodiscard]] std::vector<std::string> calls(std::string_view what) const;
    [[nodiscard]] std::vector<Event> events() const;
    [[nodiscard]] std::size_t count_calls(std::string_view what) const;
    [[nodiscard]] std::size_t count_events(std::string_view name) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<Event> events_;
};

// The shell's application handle: cheap to copy, shared by every copy.
struct AppHandle {
    std::shared_ptr<Record> record = std::make_shared<Record>();
};

void show_main(const AppHandle& app);
// The approval popup; the main window instead while permissions are missing.
void show_approval(const AppHandle& app);
void hide_approval(const AppHandle& app);
void show_pip(const AppHandle& app, bool fullscreen);
void hide_pip(const AppHandle& app);
// A desktop notification; failures are ignored.
void notify(const AppHandle& app, std::string_view title, std::string_view body);
// Flashes the edge-pulse overlay and sends it the payload.
void show_connection_pulse(const AppHandle& app, const core::ConnectionPulsePayload& payload);

// Sends a named event with a compact JSON payload to the pages.
Status emit_json(const AppHandle& app, std::string_view name, std::string payload);

template <typename T>
Status emit(const AppHandle& app, std::string_view name, const T& payload) {
    return emit_json(app, name, codec::to_json(payload));
}

}  // namespace corvane::windows
