// Test support: the real service manager daemon of a test's platform root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/scm/record.h"
#include "internal/scm/scm.h"

namespace tarnvex::scm::testing {

// Starts `daemon_bin` for the platform root `root` and waits until it
// answers; stops it (Shutdown to its services, then SIGTERM's end) when the
// object goes. Check Started() before use.
class TestDaemon {
 public:
  TestDaemon(const std::string& daemon_bin, const std::string& root);
  ~TestDaemon();
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  const Result<void>& Started() const { return started_; }
  // A new connection to the daemon.
  Result<std::unique_ptr<Manager>> Connect() const;
  // Stops the daemon and returns its wait status (-1 when it was not running).
  int Stop();
  // The daemon's process id (0 when it is not running).
  pid_t Pid() const { return pid_; }

 private:
  std::string root_;
  pid_t pid_ = 0;
  Result<void> started_;
};

// Polls the service until it is in `want` (at most `limit`); the last status
// seen, or the query's error.
Result<Status> WaitState(Service& svc, State want, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The events of `source` in the root's application event log, oldest first.
std::vector<Event> EventsOf(const std::string& root, std::string_view source);

}  // namespace tarnvex::scm::testing
