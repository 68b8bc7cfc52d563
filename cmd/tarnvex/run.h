// The engine's command line: one entry point for every word.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "internal/errors/errors.h"

namespace tarnvex::cmd {

// What a command leaves for the process's two output streams.
struct Output {
  std::string out;  // standard output: one line on success, nothing on failure
  std::string err;  // standard error: the flag parser's messages
  // The few commands that print their record also when they fail.
  bool record_on_failure = false;
};

// Runs the command named by args[0] with the arguments after it.
errors::Result<void> run(std::span<const std::string> args, Output& io);

// Reads at most `limit` + 1 bytes of `path`, so that a caller can tell a
// file that is too large. Errors: "open <path>: ...", "read <path>: ...".
errors::Result<std::string> ReadBounded(const std::string& path, std::size_t limit);

// The process entry: runs the command, writes its output, and on failure
// "tarnvex: <error>" on standard error. Returns the exit status (0 or 1).
int Main(int argc, char** argv);

}  // namespace tarnvex::cmd
