#include "internal/platform/runnable.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>


namespace tarnvex::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child that tells the parent it runs, then moves to `cpu` (-1: stays
// where it may run) at niceness `nice` and spins (or, with spin false,
// sleeps until killed).
pid_t Child(int cpu, bool spin, int nice = 0) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!spin) {
      sigset_t all;
      sigfillset(&all);
      ::sigprocmask(SIG_BLOCK, &all, nullptr);
    }
    (void)!::write(ready[1], "r", 1);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if ((cpu >= 0 && ::sched_setaffinity(0, sizeof set, &set) != 0) || ::setpriority(PRIO_PROCESS, 0, nice) != 0)
      ::_exit(1);
    sigset_t none;
    sigemptyset(&none);
    for (;;) {
      if (!spin) ::sigsuspend(&none);
      asm volatile("" ::: "memory");  // a loop the compiler keeps
    }
  }
  ::close(ready[1]);
  char byte = 0;
  if (pid < 0 || ::read(ready[0], &byte, 1) != 1) pid = -1;
  ::close(ready[0]);
  return pid;
}

// Waits until `pid` sleeps (state S in /proc/PID/stat).
bool Sleeping(pid_t pid) {
  for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return true;
  }
  return false;
}

struct Children {
  std::vector<pid_t> pids;
  ~Children() {
    for (pid_t p : pids) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
};

// A process that shares its only CPU with three spinning ones waits for it
// three quarters of the time: its limit is lengthened by that wait (here,
// to the cap of four times the limit). One that sleeps gets nothing on top.
TEST(RunnableDeadline, AStarvedProcessGetsItsWaitOnTop) {
  const int cpu = ::sched_getcpu();
  ASSERT_GE(cpu, 0);
  Children children;
  for (int i = 0; i < 3; ++i) {
    children.pids.push_back(Child(cpu, true));
    ASSERT_GT(children.pids.back(), 0);
  }
  const pid_t starved = Child(cpu, true);
  ASSERT_GT(starved, 0);
  children.pids.push_back(starved);
  const pid_t sleeper = Child(-1, false);
  ASSERT_GT(sleeper, 0);
  children.pids.push_back(sleeper);
  ASSERT_TRUE(Sleeping(sleeper));

  constexpr auto kLimit = 100ms;
  const auto t0 = Clock::now();
  RunnableDeadline patient(kLimit, starved, 4), plain(kLimit, sleeper, 4);
  const auto t1 = Clock::now();
  while (!patient.Passed() && Clock::now() - t0 < 60s) {
    // The sleeper never waits for a CPU: its limit stays where it was.
    EXPECT_LE(plain.Next(), t1 + kLimit);
    std::this_thread::sleep_for(5ms);
  }
  // At most a quarter of the CPU: at least twice the limit, whatever else
  // runs there.
  EXPECT_GE(Clock::now() - t0, 2 * kLimit);
  EXPECT_TRUE(plain.Passed());
  EXPECT_LE(plain.Next(), t1 + kLimit);
}

// A process that never gets its CPU (beside a spinning process of the
// highest priority there, at the lowest) is seen runnable and not running
// at each look, though the scheduler counts none of that wait until it
// runs: it is given time up to the cap.
TEST(RunnableDeadline, AProcessThatNeverRunsIsGivenTimeUpToTheCap) {
  if (::geteuid() != 0) GTEST_SKIP() << "the highest priority needs root";
  const int cpu = ::sched_getcpu();
  ASSERT_GE(cpu, 0);
  Children children;
  children.pids.push_back(Child(cpu, true, -20));
  ASSERT_GT(children.pids.back(), 0);
  const pid_t starved = Child(cpu, true, 19);
  ASSERT_GT(starved, 0);
  children.pids.push_back(starved);

  constexpr auto kLimit = 100ms;
  const auto t0 = Clock::now();
  RunnableDeadline patient(kLimit, starved, 4);
  while (!patient.Passed() && Clock::now() - t0 < 60s) std::this_thread::sleep_for(5ms);
  EXPECT_GE(Clock::now() - t0, 3 * kLimit);
}

// Without a process to watch, or once it is gone, the limit is the plain
// one.
TEST(RunnableDeadline, NoProcessIsAPlainLimit) {
  const auto t0 = Clock::now();
  RunnableDeadline none(50ms, 0);
  const auto t1 = Clock::now();
  while (!none.Passed()) std::this_thread::sleep_for(1ms);
  EXPECT_GE(Clock::now() - t0, 50ms);
  EXPECT_LE(none.Next(), t1 + 50ms);
  EXPECT_EQ(RunQueueWaitNs(999999999), 0u);
}

}  // namespace
}  // namespace tarnvex::platform
