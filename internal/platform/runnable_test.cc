#include "internal/platform/runnable.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>


namespace tarnvex::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child that moves to `cpu` (-1: stays where it may run) at niceness
// `nice`, tells the parent it is there, and spins (or, with spin false,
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
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if ((cpu >= 0 && ::sched_setaffinity(0, sizeof set, &set) != 0) || ::setpriority(PRIO_PROCESS, 0, nice) != 0)
      ::_exit(1);
    (void)!::write(ready[1], "r", 1);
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

// The CPU time `pid` has had so far (ns), from /proc/PID/schedstat.
std::uint64_t RanNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  std::uint64_t ran = 0;
  in >> ran;
  return ran;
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
  // All are killed before any is waited for: a starved one ends only once
  // it gets its CPU.
  ~Children() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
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
  // The starved one first: it could not say it is in place once the other
  // spins there.
  const pid_t starved = Child(cpu, true, 19);
  ASSERT_GT(starved, 0);
  children.pids.push_back(starved);
  children.pids.push_back(Child(cpu, true, -20));
  ASSERT_GT(children.pids.back(), 0);
  // Until the scheduler has settled them there (both ran at first), it
  // may still run now and then.
  bool settled = false;
  for (auto until = Clock::now() + 60s; !settled && Clock::now() < until;) {
    const std::uint64_t before = RanNs(starved);
    std::this_thread::sleep_for(50ms);
    settled = RanNs(starved) == before;
  }
  ASSERT_TRUE(settled) << "the process beside the highest priority one kept running";

  constexpr auto kLimit = 100ms;
  const auto t0 = Clock::now();
  RunnableDeadline patient(kLimit, starved, 4);
  while (!patient.Passed() && Clock::now() - t0 < 60s) std::this_thread::sleep_for(5ms);
  EXPECT_GE(Clock::now() - t0, 3 * kLimit);
}

// A waiter that looks again when the limit says (as the service manager
// does, sleeping until Next() and then asking Passed()) looks a bounded
// number of times, whatever the watched process does: a starved process's
// wait moves the limit on by what it waited, which must not bring the next
// look to about now at each look (a waiter that spins there takes the very
// CPU the process waits for). The limit ends at the cap at the latest, so
// at most cap * limit / the least interval between looks, and a stopped
// process (never runnable) ends it at the first look after the limit.
TEST(RunnableDeadline, AStarvedOrStoppedProcessIsLookedAtABoundedNumberOfTimes) {
  const int cpu = ::sched_getcpu();
  ASSERT_GE(cpu, 0);
  constexpr auto kLimit = 100ms;
  constexpr int kCap = 4;
  constexpr long kMostLooks = kCap * kLimit / RunnableDeadline::kMinLookAgain + 2;
  enum class Kind { kStarved, kStopped };
  for (Kind kind : {Kind::kStarved, Kind::kStopped}) {
    SCOPED_TRACE(kind == Kind::kStarved ? "starved" : "stopped");
    Children children;
    pid_t watched = 0;
    if (kind == Kind::kStarved) {
      // A quarter of one CPU: it runs now and then and waits in between.
      for (int i = 0; i < 3; ++i) {
        children.pids.push_back(Child(cpu, true));
        ASSERT_GT(children.pids.back(), 0);
      }
      watched = Child(cpu, true);
      ASSERT_GT(watched, 0);
      children.pids.push_back(watched);
    } else {
      watched = Child(-1, true);
      ASSERT_GT(watched, 0);
      children.pids.push_back(watched);
      ASSERT_EQ(::kill(watched, SIGSTOP), 0);
      ASSERT_EQ(::waitpid(watched, nullptr, WUNTRACED), watched);
    }
    RunnableDeadline deadline(kLimit, watched, kCap);
    long looks = 0;
    while (looks <= 10 * kMostLooks) {
      std::this_thread::sleep_until(deadline.Next());
      ++looks;
      if (deadline.Passed()) break;
    }
    EXPECT_TRUE(deadline.Passed());
    EXPECT_LE(looks, kMostLooks);
    if (kind == Kind::kStopped) ::kill(watched, SIGCONT);
  }
}

// A process that ran at the start and then waits for its CPU all along (a
// spinning one of the highest priority came to it) has run since the last
// look at each look, and waits: the scheduler counts that wait only once
// it runs again, and the look counts it now. It is given time up to the cap.
TEST(RunnableDeadline, AProcessThatRanAndWaitsSinceGetsItsWaitOnTop) {
  if (::geteuid() != 0) GTEST_SKIP() << "the highest priority needs root";
  const int cpu = ::sched_getcpu();
  ASSERT_GE(cpu, 0);
  Children children;
  const pid_t starved = Child(cpu, true, 19);
  ASSERT_GT(starved, 0);
  children.pids.push_back(starved);
  // The other one is held until the limit starts: it takes the CPU then.
  const pid_t hog = Child(cpu, true, -20);
  ASSERT_GT(hog, 0);
  children.pids.push_back(hog);
  ASSERT_EQ(::kill(hog, SIGSTOP), 0);
  ASSERT_EQ(::waitpid(hog, nullptr, WUNTRACED), hog);
  constexpr auto kLimit = 100ms;
  const auto t0 = Clock::now();
  RunnableDeadline patient(kLimit, starved, 4);
  ASSERT_EQ(::kill(hog, SIGCONT), 0);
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
