#pragma once
// The single-instance guard on the session bus. The first instance of a user
// owns the name of the application's identifier; a later launch of the same
// user hands it its arguments and working directory and ends. Calls from
// another user are refused, and a name held by another user's process is
// never handed anything: the launch then runs as an instance of its own, as
// it does without a session bus.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::shell {

class InstanceGuard {
public:
    enum class Role { Primary, Secondary, Alone };
    using SecondLaunch = std::function<void(std::vector<std::string> arguments, std::string directory)>;

    // Takes the role; a Secondary has already handed over its arguments.
    static std::unique_ptr<InstanceGuard> acquire(int argc, char** argv, SecondLaunch on_second_launch);
    ~InstanceGuard();

    [[nodiscard]] Role role() const { return role_; }

    struct State;

private:
    explicit InstanceGuard(std::unique_ptr<State> state, Role role);
    std::unique_ptr<State> state_;
    Role role_;
};

}  // namespace corvane::shell
