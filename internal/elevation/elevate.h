// Running a program with administrator rights: directly when the desktop
// already runs as root, otherwise through pkexec, which asks the user. The
// program is started without a shell, with the arguments given, no terminal
// input and a bounded wait.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/errors/errors.h"

namespace tarnvex::vpndesktop {

// The asking program for ordinary users.
inline constexpr const char* kPkexec = "/usr/bin/pkexec";

// The user declined the prompt or was not allowed (pkexec's 126 and 127).
const Error& ErrElevationDeclined();
// No prompt could be shown: pkexec found no authentication agent and could
// not start one of its own (its 127, saying so).
const Error& ErrElevationNoAgent();
// The program did not end within the wait; it is left running.
const Error& ErrElevationTimeout();

// Runs the absolute `program` with `args` elevated and waits at most `wait`
// for it, counted from its start. Returns its exit status (128 + the signal
// when a signal ended it). A program still running after the wait is left
// running (and collected in the background) and gives ErrElevationTimeout.
Result<int> RunElevated(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds wait);

// RunElevated through the asking program `asker` (none: directly), which
// answers as pkexec does. Exposed for tests; RunElevated uses it.
Result<int> RunAsking(const std::string& asker, const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds wait);

// The same without asking: runs `argv` (argv[0] an absolute path) as this
// process's user. What it says on standard error is passed on to this
// process's and, up to its last 4 KiB, kept in `said` when given. Exposed
// for tests; RunElevated uses it.
Result<int> RunBounded(const std::vector<std::string>& argv, std::chrono::milliseconds wait,
                       std::string* said = nullptr);

}  // namespace tarnvex::vpndesktop
