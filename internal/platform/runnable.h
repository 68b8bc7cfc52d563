// Limits on waits for another process that count the time that process
// could run. On a starved machine (more runnable threads than CPUs) a
// process may sit in the run queue for seconds at a time; a limit of wall
// time then fails actions that would complete, and a starved machine is
// no reason to fail them. The time its threads waited for a CPU, as the
// scheduler counts it (/proc/PID/task/*/schedstat, second field), is added
// to the limit, up to `cap` times the limit in wall time, so that a process
// that truly hangs still runs out of it. (The scheduler counts a wait once
// the thread gets the CPU: a thread waiting now is counted at its next
// turn.)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

namespace tarnvex::platform {

// Nanoseconds the threads of `pid` (0: this process) have waited for a CPU
// while runnable, summed over its threads now alive; 0 when unknown (no
// such process, or no scheduler statistics).
std::uint64_t RunQueueWaitNs(pid_t pid);

class RunnableDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kDefaultCap = 4;

  RunnableDeadline() = default;
  // Starts now; `pid` 0 watches no process (a plain limit of wall time).
  RunnableDeadline(std::chrono::milliseconds limit, pid_t pid, int cap = kDefaultCap);

  // The process to watch from now on (its wait so far is not counted).
  void Watch(pid_t pid);
  // True once the limit, lengthened by the watched process's run-queue
  // wait since the start, has passed, or the cap has. Reads the process's
  // statistics only once the limit counted so far has passed.
  bool Passed();
  // When the limit passes if the process waited for a CPU no longer than
  // counted so far: the time to look again.
  Clock::time_point Next() const;

 private:
  void Update();

  Clock::time_point start_{}, cap_{};
  std::chrono::nanoseconds limit_{0};
  std::chrono::nanoseconds waited_{0};  // counted up to the last look
  pid_t pid_ = 0;
  std::uint64_t seen_ = 0;  // the process's wait at the last look
};

}  // namespace tarnvex::platform
