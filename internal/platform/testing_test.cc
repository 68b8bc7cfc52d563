#include "internal/platform/testing.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarnvex::platform::testing {
namespace {

namespace fs = std::filesystem;

// A program in a folder only root can enter (as a checkout in a private home
// or a mktemp -d folder) still runs as another account, from a staged copy.
TEST(TestAccountExec, RunsAProgramOfAPrivateFolder) {
  if (!IsRoot()) GTEST_SKIP() << "running as another account needs root";
  const TempFolder folder("tv-private-");  // mode 0700
  const std::string& hidden = folder.Path();
  ASSERT_FALSE(hidden.empty());
  fs::copy_file("/bin/echo", hidden + "/echo");
  TestAccount alice;
  ASSERT_TRUE(alice.Ok()) << alice.Error();
  EXPECT_EQ(alice.Output({hidden + "/echo", "from", "anywhere"}), std::make_pair(0, std::string("from anywhere\n")));

  StalledProgram p(alice, {hidden + "/echo", "stalled"});
  ASSERT_TRUE(p.Stalled());
  EXPECT_EQ(p.Finish(), std::make_pair(0, std::string("stalled\n")));
}

// A program that ends before it writes where the test waits for it is
// reported at once, with how it ended and what it wrote on its other
// standard descriptor.
TEST(TestAccountExec, AStalledProgramThatEndedSaysHow) {
  if (!IsRoot()) GTEST_SKIP() << "running as another account needs root";
  TestRoot root;
  TestAccount alice;
  ASSERT_TRUE(alice.Ok()) << alice.Error();
  StalledProgram exited(alice, {"/bin/sh", "-c", "echo going >&2; exit 3"}, 1);
  EXPECT_EQ(std::string(exited.Stalled().message()),
            "the program exited with status 3 before it wrote to descriptor 1; on descriptor 2 it wrote \"going\n\"");
  EXPECT_EQ(exited.Finish().first, 3);

  StalledProgram killed(alice, {"/bin/sh", "-c", "echo bye; kill -9 $$"}, 2);
  EXPECT_EQ(std::string(killed.Stalled().message()),
            "the program was killed by signal 9 before it wrote to descriptor 2; on descriptor 1 it wrote \"bye\n\"");

  // One that cannot start says why, even when its standard error is the
  // full pipe (a program installed in the platform root runs in place).
  const std::string junk = root.Path() + "/junk";
  std::ofstream(junk) << "not a program\n";
  ASSERT_EQ(::chmod(junk.c_str(), 0755), 0);
  for (int fd : {1, 2}) {
    StalledProgram p(alice, {junk}, fd);
    const std::string said = p.Stalled().message();
    EXPECT_TRUE(said.starts_with("the program exited with status 127 before it wrote to descriptor " +
                                 std::to_string(fd)))
        << said;
    if (fd == 1) {
      EXPECT_TRUE(said.ends_with("/junk: Exec format error\n\"")) << said;
    }
  }
  StalledProgram missing(alice, {"/nonexistent/program"});
  EXPECT_EQ(std::string(missing.Stalled().message()), "the program did not start");
}

// A held process takes signals until it ends; once it has ended, and been
// reaped (its id free for another process), nothing more is sent. A check
// that no longer names the process holds nothing.
TEST(HeldProcess, SignalsOnlyTheProcessItHeld) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (;;) ::pause();
  }
  EXPECT_FALSE(HeldProcess::Hold(pid, [](pid_t) { return false; }));
  const HeldProcess held = HeldProcess::Hold(pid, [&](pid_t p) { return p == pid; });
  ASSERT_TRUE(held);
  EXPECT_EQ(held.Pid(), pid);
  EXPECT_FALSE(held.Ended());
  EXPECT_TRUE(held.Signal(SIGKILL));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(held.Ended());
  EXPECT_FALSE(held.Signal(SIGTERM));
  EXPECT_FALSE(HeldProcess().Signal(0));
}

// The id of a reaped process passes to the next process made: a signal
// through the held process then reaches no one, where one sent by the id
// would reach the newcomer. In a process id namespace of the test's own,
// where the next id can be set, the id surely comes back.
TEST(HeldProcess, ASignalNeverReachesTheNextHolderOfTheId) {
  if (!IsRoot()) GTEST_SKIP() << "a process id namespace needs root";
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(10);
    const pid_t init = ::fork();  // the namespace's first process
    if (init < 0) ::_exit(11);
    if (init > 0) {
      int st = 0;
      ::waitpid(init, &st, 0);
      ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 12);
    }
    auto sleeper = [] {
      const pid_t p = ::fork();
      if (p == 0) {
        for (;;) ::pause();
      }
      return p;
    };
    const pid_t first = sleeper();
    const HeldProcess held = HeldProcess::Hold(first);
    if (first <= 0 || !held) ::_exit(13);
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    const std::string last = std::to_string(first - 1);
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    if (fd < 0 || ::write(fd, last.data(), last.size()) != static_cast<ssize_t>(last.size())) ::_exit(14);
    ::close(fd);
    const pid_t next = sleeper();
    if (next != first) ::_exit(15);
    const bool sent = held.Signal(SIGKILL);
    const bool ended = held.Ended();
    ::kill(next, SIGKILL);
    ::waitpid(next, nullptr, 0);
    ::_exit(sent ? 1 : !ended ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the signal was sent to the next holder; 2: the held process was not seen "
                                       "to have ended; 10-15: a step of the set-up failed";
}

// What a killed test left (a folder with a program still running from it, an
// account, a network namespace, all with the mark of a process that has
// ended) is removed by the next run's sweep; what a running test uses is
// kept.
TEST(SweepLeftovers, RemovesWhatAnEndedTestLeftAndKeepsWhatALiveOneUses) {
  if (!IsRoot()) GTEST_SKIP() << "accounts and network namespaces need root";
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  const std::string dead = MarkOf(ended);  // read while it waits to be reaped
  Wait(ended);
  ASSERT_FALSE(dead.empty());
  ASSERT_TRUE(LeftBehind("tv-x-" + dead + "-abc"));
  ASSERT_FALSE(LeftBehind("tv-x-" + OwnerMark() + "-abc"));

  std::string folder = "/tmp/tv-sweep-test-" + dead + "-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string account = "tvx" + dead + "x0", ns = "tvsw-" + dead;
  pid_t sleeper = -1;
  // Whatever the sweep missed goes all the same.
  struct Remove {
    std::string folder, account, ns;
    pid_t& sleeper;
    ~Remove() {
      if (sleeper > 0) {
        ::kill(sleeper, SIGKILL);
        Wait(sleeper);
      }
      if (::getpwnam(account.c_str()) != nullptr) std::system(("/usr/sbin/userdel --force " + account).c_str());
      if (fs::exists("/run/netns/" + ns)) std::system(("/usr/sbin/ip netns delete " + ns).c_str());
      RemoveFolder(folder);
    }
  } remove{folder, account, ns, sleeper};
  fs::copy_file("/bin/sleep", folder + "/sleep");
  sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    ::execl((folder + "/sleep").c_str(), "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_EQ(std::system(("/usr/sbin/useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin " +
                         account + " >/dev/null 2>&1").c_str()), 0);
  const bool netns = std::system(("/usr/sbin/ip netns add " + ns + " >/dev/null 2>&1").c_str()) == 0;

  TempFolder mine("tv-sweep-test-");
  ASSERT_FALSE(mine.Path().empty());
  TestAccount alice;
  ASSERT_TRUE(alice.Ok()) << alice.Error();

  const auto done = SweepLeftovers();
  std::string said;
  for (const auto& line : done) said += line + "\n";
  EXPECT_FALSE(fs::exists(folder)) << said;
  EXPECT_EQ(::getpwnam(account.c_str()), nullptr) << said;
  if (netns) {
    EXPECT_FALSE(fs::exists("/run/netns/" + ns)) << said;
  }
  EXPECT_EQ(Wait(sleeper), 128 + SIGTERM) << said;
  sleeper = -1;
  EXPECT_TRUE(fs::is_directory(mine.Path())) << said;
  EXPECT_NE(::getpwnam(alice.Name().c_str()), nullptr) << said;
}

}  // namespace
}  // namespace tarnvex::platform::testing
