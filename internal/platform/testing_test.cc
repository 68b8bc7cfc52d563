#include "internal/platform/testing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  std::string hidden = "/tmp/tv-private-XXXXXX";
  ASSERT_NE(::mkdtemp(hidden.data()), nullptr);  // mode 0700
  struct Remove {
    std::string path;
    ~Remove() { fs::remove_all(path); }
  } remove{hidden};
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

}  // namespace
}  // namespace tarnvex::platform::testing
