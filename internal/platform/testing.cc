/*
 * Gives a test its own platform root, real accounts, and programs run under those accounts.
 * TestAccount::Exec runs a staged copy of a program unless it lies under the root, and forks
 * through StartAs; Output and StalledProgram add pipes to it, and Wait collects the child.
 * TestRoot changes the environment of the whole process, so it has to exist before Exec looks for
 * an installed program. HeldProcess stands apart and signals processes through a pidfd.
 */
#include "internal/platform/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/fileops.h"
#include "internal/platform/folders.h"

namespace tarnvex::platform::testing {

namespace {

void RemoveTree(const std::string& path);

}  // namespace

TestRoot::TestRoot() {
  // Short: the sockets of the named pipes lie deep in it.
  path_ = MakeTempDir("tv");
  if (path_.empty()) std::abort();
  ::chmod(path_.c_str(), 0755);
  // The old value is copied before setenv, which may free the string getenv returned. A separate
  // flag tells a variable that was unset from one set to an empty string.
  if (const char* prev = std::getenv(kRootEnv)) {
    previous_ = prev;
    had_previous_ = true;
  }
  ::setenv(kRootEnv, path_.c_str(), 1);
}

// Nested roots must go in reverse order of creation, as each puts back the value it found.
TestRoot::~TestRoot() {
  RemoveTree(path_);
  if (had_previous_) {
    ::setenv(kRootEnv, previous_.c_str(), 1);
  } else {
    ::unsetenv(kRootEnv);
  }
}

int RunQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

void RemoveTree(const std::string& path) { RemoveFolder(path); }

// Copies of the programs that other accounts run: one root-owned 0755 folder
// per test process under /tmp (not TMPDIR, which may be private), removed
// when the process ends; named with the test's mark, so that a killed test's
// is removed by the next run.
class Stage {
 public:
  // A forked child inherits this object, so the process id is compared to keep the child from
  // deleting the folder its parent still uses.
  ~Stage() {
    if (!dir_.empty() && ::getpid() == owner_) RemoveTree(dir_);
  }

  // The staged copy of `program` ("" when it cannot be made; why on stderr).
  std::string Copy(const std::string& program) {
    // Held through the whole copy, so two threads can neither stage one program twice nor pick the
    // same folder number.
    std::lock_guard lock(mu_);
    if (auto it = copies_.find(program); it != copies_.end()) return it->second;
    if (dir_.empty()) {
      std::string templ = "/tmp/tv-stage-" + OwnerMark() + "-XXXXXX";
      if (::mkdtemp(templ.data()) == nullptr || ::chmod(templ.c_str(), 0755) != 0) {
        std::fprintf(stderr, "cannot make a stage folder: %s\n", std::strerror(errno));
        return "";
      }
      dir_ = templ;
      owner_ = ::getpid();
    }
    // A folder each, so that every copy keeps its program's name.
    const std::string folder = dir_ + "/" + std::to_string(copies_.size());
    const std::string copy = folder + "/" + std::filesystem::path(program).filename().string();
    // Each step runs only while ec is clear, so the first failure is the one reported. The modes
    // are set explicitly because the umask can cut those of a new folder, and other accounts must
    // be able to enter and execute.
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);
    if (!ec) std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
    if (!ec) std::filesystem::copy_file(program, copy, ec);
    if (!ec) std::filesystem::permissions(copy, std::filesystem::perms(0755), ec);
    if (ec) {
      std::fprintf(stderr, "cannot stage %s: %s\n", program.c_str(), ec.message().c_str());
      return "";
    }
    return copies_[program] = copy;
  }

 private:
  std::mutex mu_;
  std::string dir_;
  pid_t owner_ = 0;
  std::map<std::string, std::string> copies_;
};

Stage& TheStage() {
  static Stage stage;
  return stage;
}

}  // namespace

TestAccount::TestAccount(const std::string& home) : home_(!home.empty()) {
  static std::atomic<int> counter{0};
  // The mark keeps names apart between processes and the counter within one: the mark p1200t98765
  // gives tvxp1200t98765x0, then tvxp1200t98765x1.
  name_ = "tvx" + OwnerMark() + "x" + std::to_string(counter++);
  std::vector<std::string> args = {"/usr/sbin/useradd", "--user-group", "--shell", "/usr/sbin/nologin"};
  if (home.empty()) {
    args.insert(args.end(), {"--no-create-home", "--home-dir", "/nonexistent"});
  } else {
    args.insert(args.end(), {"--create-home", "--home-dir", home});
  }
  args.push_back(name_);
  // Other tests add and remove accounts at the same time: the account files'
  // lock may be busy for a moment.
  int rc = -1;
  // Waits 100 ms after the first failure, 200 ms after the second and so on, 21 seconds over all
  // 20 tries. An account that exists ends the loop whatever useradd returned.
  for (int i = 0; i < 20; ++i) {
    rc = RunQuiet(args);
    if (rc == 0 || ::getpwnam(name_.c_str()) != nullptr) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (i + 1)));
  }
  struct passwd* pw = ::getpwnam(name_.c_str());
  // uid_ stays 0 here, which is what Ok() reads as failure.
  if (pw == nullptr) {
    error_ = "useradd " + name_ + " failed with status " + std::to_string(rc);
    return;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
}

TestAccount::~TestAccount() {
  if (::getpwnam(name_.c_str()) == nullptr) return;
  std::vector<std::string> args = {"/usr/sbin/userdel", "--force"};
  if (home_) args.push_back("--remove");
  args.push_back(name_);
  for (int i = 0; i < 20; ++i) {
    RunQuiet(args);
    if (::getpwnam(name_.c_str()) == nullptr) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (i + 1)));
  }
}

int TestAccount::Run(const std::function<int()>& body) const { return RunAs(uid_, gid_, body); }
pid_t TestAccount::Start(const std::function<int()>& body) const { return StartAs(uid_, gid_, body); }

pid_t TestAccount::Exec(std::vector<std::string> args, const std::vector<std::pair<int, int>>& fds) const {
  if (args.empty()) return -1;
  const char* root = std::getenv(kRootEnv);
  // The added slash keeps a root /tmp/a from matching a program under /tmp/ab.
  const bool installed = root != nullptr && root[0] == '/' && args[0].starts_with(std::string(root) + "/");
  if (!installed) {
    std::string copy = TheStage().Copy(args[0]);
    if (copy.empty()) return -1;
    args[0] = std::move(copy);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The lambda runs in the forked child, whose copy of this stack keeps argv and fds valid. Pairs
  // are applied in order, so a pair must not overwrite a descriptor that a later pair still names
  // as ours.
  return Start([&]() -> int {
    for (const auto& [child, ours] : fds) {
      // dup2 onto itself would keep close-on-exec.
      if (child == ours ? ::fcntl(child, F_SETFD, 0) < 0 : ::dup2(ours, child) < 0) return 126;
    }
    ::execv(argv[0], argv.data());
    const std::string why = std::string("cannot run ") + argv[0] + ": " + std::strerror(errno) + "\n";
    // Never waits: the descriptor may be a full pipe.
    (void)::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) | O_NONBLOCK);
    (void)!::write(2, why.data(), why.size());
    return 127;
  });
}

std::pair<int, std::string> TestAccount::Output(std::vector<std::string> args) const {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  const pid_t pid = Exec(std::move(args), {{1, out[1]}});
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reads to the end before waiting, since a program that fills the pipe would block and not exit.
  // The end comes only once our own write end is closed, hence the close above.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  return {pid > 0 ? Wait(pid) : -1, text};
}

StalledProgram::StalledProgram(const TestAccount& account, std::vector<std::string> args, int fd)
    : uid_(account.Uid()), fd_(fd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
  (void)::fcntl(p[1], F_SETPIPE_SZ, 4096);
  const std::string fill(4096, '-');
  // Counts what really fitted, so Finish can drop exactly that much whatever size the pipe has.
  // Both ends are then made blocking again; otherwise the program's write would fail at once with
  // EAGAIN instead of stalling.
  for (ssize_t n; (n = ::write(p[1], fill.data(), fill.size())) > 0;) filled_ += static_cast<std::size_t>(n);
  (void)::fcntl(p[1], F_SETFL, 0);
  (void)::fcntl(p[0], F_SETFL, 0);
  read_ = p[0];
  // The other standard descriptor is a pipe of its own, read when the
  // program ends early to say what it wrote there.
  int other[2] = {-1, -1};
  std::vector<std::pair<int, int>> fds = {{fd, p[1]}};
  if (::pipe2(other, O_CLOEXEC | O_NONBLOCK) == 0) {
    (void)::fcntl(other[1], F_SETFL, 0);
    other_ = other[0];
    fds.push_back({fd == 1 ? 2 : 1, other[1]});
  }
  pid_ = account.Exec(std::move(args), fds);
  ::close(p[1]);
  if (other[1] >= 0) ::close(other[1]);
}

StalledProgram::~StalledProgram() {
  // Draining the pipe lets the stalled program go on; this blocks until it has ended and been
  // reaped.
  if (pid_ > 0) Finish();
  if (read_ >= 0) ::close(read_);
  if (other_ >= 0) ::close(other_);
}

::testing::AssertionResult StalledProgram::Stalled() {
  if (pid_ <= 0) return ::testing::AssertionFailure() << "the program did not start";
  const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
  // The file gives the number of the system call the process is blocked in, then its arguments in
  // hexadecimal; 1 is write on x86-64. For descriptor 2 the line starts "1 0x2 ", and the closing
  // space keeps 0x2 from matching 0x20.
  const std::string writing = "1 0x" + std::to_string(fd_) + " ";
  for (int i = 0; i < 6000; ++i) {
    siginfo_t info{};
    // WNOWAIT leaves the ended process unreaped for Finish to collect. With WNOHANG waitid also
    // returns 0 when nothing has ended, so si_pid, zeroed beforehand, tells the two apart.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      // It ended: what it wrote on its other descriptor is in that pipe
      // (read without waiting: something it started may hold it open).
      std::string other;
      char buf[4096];
      for (ssize_t n; other_ >= 0 && (n = ::read(other_, buf, sizeof buf)) > 0;)
        other.append(buf, static_cast<std::size_t>(n));
      auto result = ::testing::AssertionFailure();
      if (info.si_code == CLD_EXITED) {
        result << "the program exited with status " << info.si_status;
      } else {
        result << "the program was killed by signal " << info.si_status;
      }
      return result << " before it wrote to descriptor " << fd_ << "; on descriptor " << (fd_ == 1 ? 2 : 1)
                    << " it wrote \"" << other << "\"";
    }
    auto text = ReadFileBounded(path, 4096);
    if (text && text->starts_with(writing)) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::testing::AssertionFailure() << "the program did not write to descriptor " << fd_
                                       << " within a minute";
}

bool StalledProgram::Undumpable() const {
  const std::string proc = "/proc/" + std::to_string(pid_);
  struct stat st {};
  auto status = ReadFileBounded(proc + "/status", 65536);
  // Ownership alone would prove nothing for a process still running as root, so the real user id
  // is checked too. The tabs around it keep 1001 from matching 10012.
  return ::stat((proc + "/environ").c_str(), &st) == 0 && st.st_uid == 0 && status &&
         status->find("\nUid:\t" + std::to_string(uid_) + "\t") != std::string::npos;
}

bool StalledProgram::WritesNoCoreFile() const {
  auto limits = ReadFileBounded("/proc/" + std::to_string(pid_) + "/limits", 65536);
  const std::string name = "Max core file size";
  const std::size_t at = limits ? limits->find(name) : std::string::npos;
  if (at == std::string::npos) return false;
  // Cuts out the rest of the line, which holds the soft limit, the hard limit and the unit. They
  // are read as words because a limit may be "unlimited".
  std::istringstream line(limits->substr(at + name.size(), limits->find('\n', at) - at - name.size()));
  std::string soft, hard;
  line >> soft >> hard;
  return soft == "0" && hard == "0";
}

std::pair<int, std::string> StalledProgram::Finish() {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  const int code = pid_ > 0 ? Wait(pid_) : -1;
  // Cleared so that the destructor does not wait a second time.
  pid_ = -1;
  // With 4096 bytes of filler, 4100 bytes read leave the last 4. The size test also keeps substr
  // from throwing when less than the filler was read.
  return {code, text.size() > filled_ ? text.substr(filled_) : std::string()};
}

// Sets the signal before looking at the parent: had the parent died before prctl, the signal would
// not come, but getppid then gives another id. `parent` must be read before the fork.
bool EndWithParent(pid_t parent, int sig) {
  ::prctl(PR_SET_PDEATHSIG, sig);
  return ::getppid() == parent;
}

bool IsRoot() { return ::geteuid() == 0; }

// Settings are separated by colons and a later one wins, so adding to the end keeps the others:
// "a=1" becomes "a=1:detect_leaks=0".
void NoLeakCheckInFollowedPrograms() {
  const char* now = std::getenv("ASAN_OPTIONS");
  std::string options = now != nullptr && *now != '\0' ? std::string(now) + ":" : std::string();
  ::setenv("ASAN_OPTIONS", (options + "detect_leaks=0").c_str(), 1);
}

pid_t StartAs(uid_t uid, gid_t gid, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Groups go first and the user id last, because a process that has given up root can no longer
  // change its groups. Setting the real, effective and saved ids leaves none to switch back to.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    ::_exit(255);
  }
  // The _exit after it skips the exit handlers and static destructors inherited from the test, and
  // does not flush the test's buffered output a second time.
  int code = body();
  ::_exit(code);
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunAs(uid_t uid, gid_t gid, const std::function<int()>& body) { return Wait(StartAs(uid, gid, body)); }

HeldProcess::~HeldProcess() {
  if (fd_ >= 0) ::close(fd_);
}

HeldProcess::HeldProcess(HeldProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), fd_(std::exchange(other.fd_, -1)) {}

HeldProcess& HeldProcess::operator=(HeldProcess&& other) noexcept {
  // Without this test a self-move would close the descriptor that is being kept.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = std::exchange(other.pid_, 0);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HeldProcess HeldProcess::Hold(pid_t pid, const std::function<bool(pid_t)>& still) {
  HeldProcess held;
  if (pid <= 0) return held;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return held;  // no process has the id
  held.pid_ = pid;
  // Stored before `still` is asked, so that when it fails, held's destructor closes the
  // descriptor.
  held.fd_ = fd;
  // The descriptor is of whatever had the id when it was opened: when what
  // named the id still names it now, that was the named process (had it
  // ended before, the id could not name it still), or the named one has
  // since ended and a signal through the descriptor reaches no one.
  if (still && !still(pid)) return HeldProcess();
  return held;
}

bool HeldProcess::Signal(int sig) const {
  return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
}

bool HeldProcess::Ended() const {
  if (fd_ < 0) return true;
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  // A pidfd turns readable when its process ends; the zero timeout makes this a glance, not a
  // wait.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace tarnvex::platform::testing
