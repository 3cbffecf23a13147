#pragma once
// The program on the desktop: the GTK shell bound to the core that
// lib::create wires. The shell's host (start-up, exit) and its command side
// run the core's public operations; the core's Shell is the desktop shell;
// its Permissions are the permission monitor over this platform's checks,
// whose host is bound to the core and the shell. Not here: the shell itself
// (src/shell) and the checks (src/permissions/linux.hpp).

#include "lib/app.hpp"
#include "permissions/monitor.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <memory>

namespace corvane::lib {

// What the permission monitor starts the first time every permission is
// granted. Input and clipboard sharing are bound here once they are
// neighbours of the core; until then each hook only logs that it is absent.
struct SharingStarts {
    std::function<void(const std::shared_ptr<core::AppCore>&)> input;
    std::function<void(const std::shared_ptr<core::AppCore>&)> clipboard;
};
SharingStarts sharing_starts();

// The core's Shell over the desktop shell.
std::shared_ptr<core::Shell> desktop_shell(std::shared_ptr<shell::ShellSlot> slot);

// The core's Permissions: READY and NETWORK as the monitor leaves them, the
// capabilities asked of `checks` anew each time, this platform's detail
// texts; start() starts the monitor with a host bound to the core (through
// the attach step this adds to `neighbours`) and to the shell.
std::shared_ptr<core::Permissions> monitored_permissions(Neighbours& neighbours,
                                                         std::shared_ptr<permissions::Checks> checks,
                                                         std::shared_ptr<shell::ShellSlot> slot, SharingStarts starts,
                                                         bool minimized);

// The shell's host over the wired core, which it makes in create() on a
// runtime of its own.
class DesktopApp final : public shell::AppHost {
public:
    // `setup.neighbours.shell` and `.permissions` are replaced in create().
    DesktopApp(int argc, char** argv, Setup setup = {}, std::shared_ptr<permissions::Checks> checks = nullptr);
    ~DesktopApp() override;

    Result<std::shared_ptr<shell::CommandCore>> create(shell::Shell& shell) override;
    Status start() override;
    bool run_at_startup() override;
    std::string snapshot_json() override;
    bool is_quitting() override;
    void set_quitting() override;
    void release_all_injected() override;
    void shutdown_discovery() override;
    void set_pointer_visible(bool visible) override;
    void detach_shell() override;

    // After the final exit: the shell is forgotten and the runtime stopped.
    void end();
    [[nodiscard]] const std::shared_ptr<core::AppCore>& core() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// main(): the desktop program, with `options` for tests; returns the exit status.
int run_desktop(int argc, char** argv, shell::RunOptions options = {});

}  // namespace corvane::lib
