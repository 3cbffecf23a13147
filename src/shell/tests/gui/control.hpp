#pragma once
// The test-only control socket (CORVANE_TEST_CONTROL names its path) and the
// forced permission answers of the programs that the GUI tests drive. Never
// linked into the real program.

#include "permissions/monitor.hpp"
#include "permissions/permissions.hpp"
#include "model/codec/json_value.hpp"
#include "shell/shell.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace corvane::shell::testing {

// Appends a line to CORVANE_TEST_LOG, when set.
void note(const std::string& line);

class ForcedChecks : public permissions::Checks {
public:
    std::atomic<bool> capture_ok{true}, control_ok{true}, screen_ok{true};
    std::atomic<std::uint8_t> network{permissions::kVerified};
    bool capture() override { return capture_ok; }
    bool control() override { return control_ok; }
    bool screen() override { return screen_ok; }
    std::uint8_t probe_network() override {
        note("probe");
        return network;
    }
};

// The requests of a program's own (the test application's fake core); true
// when it served the op named.
using AppOps = std::function<bool(const std::string& op, const codec::JsonValue& request)>;

// Opens the control socket when CORVANE_TEST_CONTROL is set (main thread,
// once the shell is resident); `checks` (may be null) is what the
// "permissions" request forces.
void start_control(Shell& shell, ForcedChecks* checks, AppOps app_ops = {});

}  // namespace corvane::shell::testing
