#pragma once
// The program's command line, read before anything starts: a launch that
// only asks for the usage or the version, or names what the program does not
// know, is answered at once and starts nothing (no state, no key, no login
// item, no word to a running instance).

#include <string>

namespace corvane::shell {

struct CommandLine {
    enum class Action {
        Run,      // start (or hand the launch to the running instance)
        Help,     // `text` is the usage, for standard output; status 0
        Version,  // `text` is the name and version, for standard output; status 0
        Refuse,   // `text` says what is wrong, then the usage, for standard error
    };
    Action action = Action::Run;
    std::string text;
};

// The exit status of a refused command line.
inline constexpr int kUsageStatus = 2;

CommandLine read_command_line(int argc, char** argv);

}  // namespace corvane::shell
