// Test support: a private platform root per test, and running code as
// another account in a child process.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnvex::platform::testing {

// A fresh root-owned 0755 folder under the system temporary folder (named
// with the test's mark, as MakeTempDir's), made the platform root (TVX_PLATFORM_ROOT) for the object's lifetime and removed
// with everything in it afterwards.
class TestRoot {
 public:
  TestRoot();
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
  bool had_previous_ = false;
};

// A real local account made for one test: a unique name with the test's mark
// (OwnerMark, so that a killed test's account is removed by the next run),
// its own group, no login shell; removed again (with its home, when it has
// one) when the object goes. `home` empty: no home folder. Needs root.
class TestAccount {
 public:
  explicit TestAccount(const std::string& home = "");
  ~TestAccount();
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;
  // False when the account could not be made (Error() says why).
  bool Ok() const { return uid_ != 0; }
  const std::string& Error() const { return error_; }
  const std::string& Name() const { return name_; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }
  // RunAs / StartAs under this account.
  int Run(const std::function<int()>& body) const;
  pid_t Start(const std::function<int()>& body) const;
  // The one way a test runs a program as this account: starts argv[0] with
  // `argv` and returns its pid (Wait collects it). A program the test
  // installed under its platform root runs from there; any other (the build
  // folder's) runs from a copy staged in a root-owned folder every account
  // can reach, so that no test depends on where the checkout sits. `fds`
  // maps descriptors of the child to ours (child, ours); when the program
  // cannot start, the child says why on its standard error and exits 127.
  pid_t Exec(std::vector<std::string> argv, const std::vector<std::pair<int, int>>& fds = {}) const;
  // Runs the program as Exec does and returns its exit code (as Wait) and
  // standard output; {-1, ""} when no pipe could be made.
  std::pair<int, std::string> Output(std::vector<std::string> argv) const;

 private:
  std::string name_, error_;
  bool home_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A program started under an account (TestAccount::Exec) with one of its
// standard descriptors (1 or 2) a pipe that is already full: it stops at its
// first write there, where a test can look at the running process. The other
// standard descriptor is a pipe too (for at most 64 KiB).
class StalledProgram {
 public:
  StalledProgram(const TestAccount& account, std::vector<std::string> argv, int fd = 1);
  ~StalledProgram();
  StalledProgram(const StalledProgram&) = delete;
  StalledProgram& operator=(const StalledProgram&) = delete;
  pid_t Pid() const { return pid_; }
  // Waits until it writes to that descriptor. Fails at once when the
  // program has ended, saying how (its exit status and what it wrote on its
  // other standard descriptor), or when it did not get there within a minute.
  ::testing::AssertionResult Stalled();
  // True when the process is not dumpable: its /proc entries belong to root
  // while it runs as the account.
  bool Undumpable() const;
  // True when its core file limit, soft and hard, is zero.
  bool WritesNoCoreFile() const;
  // Reads what it writes there until it ends: its exit code (as Wait) and
  // the text after what filled the pipe.
  std::pair<int, std::string> Finish();

 private:
  uid_t uid_;
  int fd_;
  pid_t pid_ = -1;
  int read_ = -1;
  int other_ = -1;
  std::size_t filled_ = 0;
};

// What a test makes outside itself (a folder under the temporary folder, an
// account, a network namespace) carries the mark of the test process:
// "p<pid>t<start>", its process id and start time (clock ticks after boot),
// taken when the process starts, so that what a forked child of the test
// makes carries the test's mark. SweepLeftovers (run by CTest before the
// tests) removes what carries the mark of a process that has ended: what a
// killed test left, and never what a running one uses.
const std::string& OwnerMark();
// Runs a program (an absolute path) with its standard streams on /dev/null
// and returns its exit status (-1 when it cannot run or did not exit).
int RunQuiet(std::vector<std::string> args);
// The mark of the process `pid` is now ("" when there is none).
std::string MarkOf(pid_t pid);
// Whether `name` (of a folder in the temporary folder, an account, a network
// namespace) is "tv...<mark>[-x.]..." and its maker has ended.
bool LeftBehind(std::string_view name);

// A new folder <TMPDIR or /tmp>/<prefix><mark>-XXXXXX (mode 0700); "" when it
// cannot be made.
std::string MakeTempDir(const std::string& prefix);
// Such a folder, removed with everything in it when this process ends
// normally (a return from main or exit(), as a failed test ends); a killed
// one's is swept by the next run.
std::string ProcessTempDir(const std::string& prefix);

// Such a folder, removed with everything in it when the object goes (by the
// process that made it, not by a forked child).
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  pid_t maker_;
};

// Removes `path` and everything under it without following a link.
void RemoveFolder(const std::string& path);

// Removes what ended test processes left: processes that run a program from
// their folders or were given one (a service manager's root), that run in
// their network namespaces or as their accounts (asked to end, killed after a
// minute); then the namespaces, accounts and folders. Returns a line for each.
std::vector<std::string> SweepLeftovers();

// In a child forked to run a program for the test (before exec): the child
// gets `sig` when the test's thread that forked it ends, killed or not, so
// that what the test started ends with it. False when the test ended before
// (the child should then exit at once).
bool EndWithParent(pid_t parent, int sig);

// True when the test runs as root (tests of other accounts need it).
bool IsRoot();

// The sanitizer's leak check cannot run in a process that is traced: it
// traces the process's own threads at exit, fails, and ends the program with
// an abort. A test that follows programs with ptrace calls this before it
// starts them (and before the service manager whose services it follows):
// the programs it starts from then on run without the leak check.
void NoLeakCheckInFollowedPrograms();

// Runs `body` in a forked child under uid/gid (no supplementary groups) and
// returns its exit code (128 + signal when killed, 255 when the switch
// failed). Call it only while the process has a single thread.
int RunAs(uid_t uid, gid_t gid, const std::function<int()>& body);

// Starts `body` in a forked child under uid/gid and returns its pid without
// waiting; Wait() collects it as RunAs does.
pid_t StartAs(uid_t uid, gid_t gid, const std::function<int()>& body);
int Wait(pid_t pid);

// A process held by a descriptor of its own (a pidfd), for a test to signal
// a process it did not start and cannot wait for. A process id read earlier
// may have passed to another process since (ids wrap within a minute on a
// busy machine); a signal sent through the descriptor reaches the process
// that had the id when it was held, or, once that one has ended, none.
class HeldProcess {
 public:
  HeldProcess() = default;
  ~HeldProcess();
  HeldProcess(HeldProcess&& other) noexcept;
  HeldProcess& operator=(HeldProcess&& other) noexcept;
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  // Holds the process that has `pid` now, and keeps it when `still(pid)`,
  // asked once it is held, holds: `still` checks again whatever named the
  // id (the service that reports it, its command line), so the one held is
  // the one named. Empty when no process has the id, or `still` fails.
  static HeldProcess Hold(pid_t pid, const std::function<bool(pid_t)>& still = {});

  // Whether a process is held.
  explicit operator bool() const { return fd_ >= 0; }
  pid_t Pid() const { return pid_; }
  // Sends `sig` to the held process: false when none is held or it has
  // ended (a process that ended but is not yet reaped takes it as ended
  // ones do, and counts as signalled).
  bool Signal(int sig) const;
  // Whether the held process has ended (reaped or not); true when none is
  // held.
  bool Ended() const;

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
};

}  // namespace tarnvex::platform::testing
