// Test support: the real service manager daemon of a test's platform root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/platform/testing.h"
#include "internal/scm/record.h"
#include "internal/scm/scm.h"

namespace tarnvex::scm::testing {

// Starts `daemon_bin` for the platform root `root` and waits until it
// answers; stops it (Shutdown to its services, then SIGTERM's end) when the
// object goes, or when the thread that made the object ends (a killed test
// leaves no manager running). Check Started() before use.
// A failed test's daemon reports (ReportFailure) before it stops and keeps
// its root (KeepRoot) after.
class TestDaemon {
 public:
  TestDaemon(const std::string& daemon_bin, const std::string& root);
  ~TestDaemon();
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  const Result<void>& Started() const { return started_; }
  // A new connection to the daemon.
  Result<std::unique_ptr<Manager>> Connect() const;
  // Stops the daemon and returns its wait status (-1 when it was not
  // running); in a failed test, reports first and keeps the root after.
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

// Stops the service and waits until it is stopped (at most `limit`); the
// last status seen. A stop the manager refuses because the service is
// still starting (or in another change) is sent again once it settled.
Result<Status> StopAndWait(Service& svc, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The process the service runs now, held (platform::testing::HeldProcess)
// while the service still reports it: a signal through it reaches that
// process or, once it has ended, none, never a later holder of its id.
// Empty when the service runs no process, or the one it reported ended
// before it was held.
platform::testing::HeldProcess HoldServiceProcess(Service& svc);
platform::testing::HeldProcess HoldServiceProcess(Manager& mgr, std::string_view name);

// Sends `sig` to the process the service runs now (HoldServiceProcess):
// whether one got it; false when the service runs none, or its process
// ended before the signal.
bool SignalServiceProcess(Service& svc, int sig);
bool SignalServiceProcess(Manager& mgr, std::string_view name, int sig);

// The events of `source` in the root's application event log, oldest first.
std::vector<Event> EventsOf(const std::string& root, std::string_view source);

// What a failed end-to-end test leaves to read. Each call does nothing while
// the running test has no failure.
//
// ReportFailure prints, from the platform root `root`: the log files under it
// (the installation jobs' error and output logs among them), the test's run
// outputs ("out", "err", "*.out", "*.err"), and the service manager's event
// logs; then every process below this test process (the daemon `daemon`, its
// services, their children) with its state and /proc/PID/schedstat (time on
// the CPU, time waiting for one, ns). Call it while the daemon still runs.
void ReportFailure(const std::string& root, pid_t daemon);

// KeepRoot moves `root` to <build>/kept-roots/<suite>.<test>-<pid>[-n] (at
// most kMaxKeptRoots of one test) and prints where; the caller's removal
// then finds nothing to remove. Call it once nothing runs in the root.
inline constexpr int kMaxKeptRoots = 3;
void KeepRoot(const std::string& root);

}  // namespace tarnvex::scm::testing
