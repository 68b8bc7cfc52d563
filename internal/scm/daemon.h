// The service manager daemon: one event loop serving the client sessions on
// "<root>/scm/scm.sock", running the registered services as child processes
// and keeping their registrations under the platform root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "internal/errors/errors.h"

namespace tarnvex::scm {

struct DaemonOptions {
  std::string root;  // the platform root (absolute)
  // How long a started process has to connect its dispatcher, and a
  // service to take a control: time the service could run, that is, with
  // the time its threads waited for a CPU added, up to four times these in
  // wall time.
  std::chrono::milliseconds start_timeout{30000};
  std::chrono::milliseconds control_timeout{30000};
  // How long running services have to stop once the daemon is told to end.
  std::chrono::milliseconds shutdown_timeout{20000};
  // How long a process may linger after reporting Stopped.
  std::chrono::milliseconds linger{5000};
  // The size past which an event log file starts over (keeping one
  // previous file).
  off_t event_log_limit = 8 * 1024 * 1024;
};

// Runs the daemon until SIGTERM or SIGINT; then sends Shutdown to every
// running service that accepts it, waits for them (bounded), kills what is
// left and returns. Returns an error when the daemon cannot start.
Result<void> RunDaemon(const DaemonOptions& options);

}  // namespace tarnvex::scm
