// Limits on waits for another process that count the time that process
// could run. On a starved machine (more runnable threads than CPUs) a
// process may sit in the run queue for seconds at a time; a limit of wall
// time then fails actions that would complete, and a starved machine is
// no reason to fail them. The time its threads waited for a CPU, as the
// scheduler counts it (/proc/PID/task/*/schedstat, second field), is added
// to the limit, up to `cap` times the limit in wall time, so that a process
// that truly hangs still runs out of it. The scheduler counts a wait once
// the thread gets the CPU; a thread found runnable that has not slept since
// the last look is taken to have waited all the time since then that it did
// not run (and that time is not counted again when the scheduler counts it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>

namespace tarnvex::platform {

// Nanoseconds the threads of `pid` (0: this process) have waited for a CPU
// while runnable, summed over its threads now alive; 0 when unknown (no
// such process, or no scheduler statistics).
std::uint64_t RunQueueWaitNs(pid_t pid);

// The scheduler's figures of one thread.
struct ThreadSched {
  std::uint64_t run_ns = 0, wait_ns = 0;
  std::uint64_t sleeps = 0;  // times it gave up the CPU of itself (voluntary switches)
  bool runnable = false;  // state R: running, or waiting for a CPU
};
// Those of every thread of `pid` (0: this process) now alive.
std::map<pid_t, ThreadSched> ThreadsOf(pid_t pid);

class RunnableDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kDefaultCap = 4;
  // After a look that finds the limit not yet passed, the next comes no
  // sooner than a sixteenth of the limit, and never sooner than this (nor
  // later than a second). The limit moves on by what the process waited
  // since the last look: while it waits for a CPU near the end of its
  // limit, the limit lands just ahead of each look, and whoever waits on
  // it would look again at once, over and over, taking the very CPU the
  // process waits for. The limit may pass that much later than it would.
  static constexpr std::chrono::milliseconds kMinLookAgain{10};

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
  // counted so far, and no sooner than the next look is due: the time to
  // look again.
  Clock::time_point Next() const;

 private:
  void Update();

  // The limit as counted so far, before the next look is due.
  Clock::time_point Due() const;

  Clock::time_point start_{}, cap_{}, looked_{};
  Clock::time_point next_look_{};  // no look before this
  std::chrono::nanoseconds limit_{0}, look_every_{kMinLookAgain};
  std::chrono::nanoseconds waited_{0};  // counted up to the last look
  pid_t pid_ = 0;
  std::uint64_t seen_ = 0;  // the process's wait at the last look
  std::uint64_t ahead_ = 0;  // waits counted before the scheduler did
  std::map<pid_t, ThreadSched> threads_;  // each thread's figures then
};

}  // namespace tarnvex::platform
