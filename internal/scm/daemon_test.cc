// End-to-end tests of the service manager daemon: the real program in a
// private platform root, real service processes under their own accounts.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/platform/accounts.h"
#include "internal/platform/sid.h"
#include "internal/platform/testing.h"
#include "internal/scm/record.h"
#include "internal/scm/scm.h"
#include "internal/scm/testing.h"
#include "internal/scm/wire.h"
#include "internal/windowsipc/pipe.h"

namespace tarnvex::scm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEngine = "SolvenorVPNEngine-office";
constexpr const char* kEngineSid = "S-1-5-80-3373818216-1310044701-3160366460-754122606-1465056276";

#define EXPECT_WIN(expr, code)                                                                 \
  do {                                                                                         \
    auto r_ = (expr);                                                                          \
    ASSERT_FALSE(r_) << #expr;                                                                 \
    EXPECT_EQ(r_.error().WinCode(), static_cast<std::uint32_t>(code)) << r_.error().Message(); \
  } while (0)

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The real uid of a process, from /proc.
std::optional<uid_t> ProcessUid(pid_t pid) {
  std::istringstream in(ReadText(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return std::nullopt;
}

std::string Sha256File(const std::string& path) {
  std::string data = ReadText(path);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A raw session of the daemon's socket, admitted once one request got its
// answer: the descriptor, or -1 when the daemon refused the session.
int OpenRawSession(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = wire::Writer().U8(static_cast<std::uint8_t>(wire::Op::kLookupAccount)).Str("SYSTEM").Bytes();
  char buf[512];
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0 || ::recv(fd, buf, sizeof buf, 0) < 8) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs the daemon on `root` expecting it to refuse to start: its exit status
// and what it wrote to stderr.
std::pair<int, std::string> RunRefusedDaemon(const std::string& root) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "pipe"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<std::string> args = {SCM_DAEMON_BIN, "--root", root};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, SCM_DAEMON_BIN, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return {-1, "spawn"};
  }
  std::string text;
  // A daemon that started after all keeps its stderr open: the bound ends it.
  for (int waited = 0; waited < 30000;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) {
      waited += 100;
      continue;
    }
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, text};
}

// The manager runs as root in /: from its start it is not dumpable, and
// neither it nor a service it starts writes a core file.
TEST(Daemon, RunsUndumpableWithoutCoreFiles) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "running as another account needs root";
  platform::testing::TestAccount alice;
  ASSERT_TRUE(alice.Ok()) << alice.Error();
  // A wrong option: it stops writing its usage to the full pipe.
  platform::testing::StalledProgram p(alice, {SCM_DAEMON_BIN, "--no-such-option"}, 2);
  ASSERT_TRUE(p.Stalled());
  EXPECT_TRUE(p.Undumpable());
  EXPECT_TRUE(p.WritesNoCoreFile());
  auto [code, usage] = p.Finish();
  EXPECT_EQ(code, 2);
  EXPECT_NE(usage.find("usage: tarnvex-scm"), std::string::npos) << usage;
}

// A test killed while its service manager runs (ctest's timeout, a SIGKILL)
// leaves no manager behind: the manager ends with the test that started it.
// This test is the orphans' parent (a subreaper) so that it can wait for the
// killed test's manager.
TEST(Daemon, EndsWithTheTestThatStartedIt) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "the service manager needs root";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Reap {
    ~Reap() {
      ::prctl(PR_SET_CHILD_SUBREAPER, 0);
      while (::waitpid(-1, nullptr, 0) > 0) {
      }
    }
  } reap;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(out[0]);
    platform::testing::TestRoot root;
    testing::TestDaemon daemon(SCM_DAEMON_BIN, root.Path());
    if (!daemon.Started()) ::_exit(1);
    const std::string said = std::to_string(daemon.Pid()) + " " + root.Path();
    (void)!::write(out[1], said.data(), said.size());
    ::raise(SIGKILL);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the killed test's manager did not start: " << status;
  std::istringstream fields(said);
  pid_t daemon = 0;
  std::string root;
  fields >> daemon >> root;
  ASSERT_GT(daemon, 0) << said;
  struct RemoveRoot {
    std::string path;
    ~RemoveRoot() { fs::remove_all(path); }
  } remove{root};
  // The manager is this process's child now: it is not reaped, and its id
  // stays its own, until this process waits for it.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, daemon, 0));
  ASSERT_GE(fd, 0);
  pollfd ended{.fd = fd, .events = POLLIN, .revents = 0};
  const bool gone = ::poll(&ended, 1, 60000) == 1;
  if (!gone) ::kill(daemon, SIGKILL);
  ::close(fd);
  EXPECT_TRUE(gone) << "the manager of a killed test still runs a minute later";
  ::waitpid(daemon, &status, 0);
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot())
      GTEST_SKIP() << "the service manager's end-to-end tests need root";
    root_ = std::make_unique<platform::testing::TestRoot>();
    dir_ = root_->Path();
    exe_ = dir_ + "/Program Files/Test Service/svc.exe";
    fs::create_directories(fs::path(exe_).parent_path());
    fs::copy_file(SCM_TEST_SERVICE_BIN, exe_);
    fs::permissions(exe_, fs::perms(0755));
    for (fs::path p = fs::path(exe_).parent_path(); p.string().size() > dir_.size();
         p = p.parent_path()) {
      fs::permissions(p, fs::perms(0755));
    }
    StartDaemon();
  }

  void TearDown() override {
    if (!root_) return;
    if (daemon_ > 0) scm::testing::ReportFailure(dir_, daemon_);
    StopDaemon();
    ExpectNoStrays();
    scm::testing::KeepRoot(dir_);
    root_.reset();
  }

  void StartDaemon(const char* start_timeout_ms = "30000", const char* event_log_limit = nullptr,
                   const char* control_timeout_ms = nullptr) {
    std::vector<const char*> argv = {SCM_DAEMON_BIN,         "--root",           dir_.c_str(), "--shutdown-timeout-ms",
                                     "5000",                 "--start-timeout-ms", start_timeout_ms};
    if (event_log_limit != nullptr) argv.insert(argv.end(), {"--event-log-limit", event_log_limit});
    if (control_timeout_ms != nullptr) argv.insert(argv.end(), {"--control-timeout-ms", control_timeout_ms});
    argv.push_back(nullptr);
    const pid_t test = ::getpid();
    daemon_ = ::fork();
    ASSERT_GE(daemon_, 0);
    if (daemon_ == 0) {
      // A killed test leaves no manager behind.
      if (!platform::testing::EndWithParent(test, SIGTERM)) ::_exit(127);
      ::execv(SCM_DAEMON_BIN, const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      if (DaemonConnector(dir_).Connect()) return;
      int status = 0;
      if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = 0;
        FAIL() << "the daemon ended at start with status " << status;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the daemon did not come up";
  }

  // Returns the daemon's exit status.
  int StopDaemon() {
    if (daemon_ <= 0) return -1;
    ::kill(daemon_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = 0;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the daemon did not end within 30 s";
    ::kill(daemon_, SIGKILL);
    ::waitpid(daemon_, &status, 0);
    daemon_ = 0;
    return status;
  }

  // No child of this test left as a zombie, and no process left running a
  // program from the test's root or started for it.
  void ExpectNoStrays() {
    DIR* proc = ::opendir("/proc");
    ASSERT_NE(proc, nullptr);
    while (auto* d = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(d->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      std::string stat = ReadText(fmt::format("/proc/{}/stat", pid));
      auto close = stat.rfind(')');
      if (close == std::string::npos || close + 4 > stat.size()) continue;
      char state = stat[close + 2];
      long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
      EXPECT_FALSE(ppid == ::getpid() && state == 'Z') << "zombie child " << pid;
      std::error_code ec;
      auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
      if (!ec) {
        EXPECT_NE(exe.string().rfind(dir_, 0), 0u) << "stray service process " << pid << " " << exe;
      }
      // Every service process, and whatever it started, carries the root in
      // its environment.
      std::string env = ReadText(fmt::format("/proc/{}/environ", pid));
      std::string mark = std::string(1, '\0') + "TVX_PLATFORM_ROOT=" + dir_ + '\0';
      if (pid != ::getpid() && ('\0' + env).find(mark) != std::string::npos) {
        ADD_FAILURE() << "process " << pid << " of this root outlived its manager";
      }
    }
    ::closedir(proc);
  }

  std::unique_ptr<Manager> Mgr() {
    auto m = DaemonConnector(dir_).Connect();
    EXPECT_TRUE(m) << m.error().Message();
    return m ? std::move(*m) : nullptr;
  }

  Config ServiceConfig(std::string_view name, std::string_view args, bool virtual_account) {
    Config c;
    c.StartType = kStartManual;
    c.BinaryPathName = fmt::format("\"{}\" {}", exe_, args);
    if (virtual_account) c.ServiceStartName = fmt::format("NT SERVICE\\{}", name);
    c.SidType = kSidTypeUnrestricted;
    return c;
  }

  // Waits until the service is in `want`, as long as that takes on a loaded
  // machine (a starting service's own process may get little of the CPU):
  // the bound is that of a service that hangs, two minutes of the clock.
  static Status WaitState(Service& svc, State want) {
    Status s;
    const auto until = std::chrono::steady_clock::now() + 2min;
    while (std::chrono::steady_clock::now() < until) {
      auto st = svc.QueryStatus();
      EXPECT_TRUE(st);
      if (!st) return s;
      s = *st;
      if (s.state == want) return s;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "service " << svc.Name() << " never reached state " << static_cast<int>(want)
                  << " in two minutes; it is in " << static_cast<int>(s.state);
    return s;
  }

  // The event the test service logs at start ("uid=N gid=N").
  // `log` names the file: the system's log, or "Application.users.jsonl",
  // where the events of ordinary accounts go. It waits up to two minutes of
  // the clock (not a count of polls, which a loaded machine runs out early).
  std::string WaitServiceEvent(std::string_view source, std::size_t nth = 1,
                               std::string_view log = "Application.jsonl") {
    const auto until = std::chrono::steady_clock::now() + 2min;
    while (std::chrono::steady_clock::now() < until) {
      std::istringstream in(ReadText(dir_ + "/EventLog/" + std::string(log)));
      std::string line;
      std::size_t seen = 0;
      while (std::getline(in, line)) {
        auto ev = DecodeEvent(line);
        EXPECT_TRUE(ev) << line;
        if (ev && ev->source == source && ++seen == nth) return ev->message;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no event from " << source;
    return {};
  }

  std::unique_ptr<platform::testing::TestRoot> root_;
  std::string dir_, exe_;
  pid_t daemon_ = 0;
};

TEST_F(DaemonTest, VirtualAccountServiceLifecycle) {
  auto m = Mgr();
  ASSERT_TRUE(m);
  std::string account = std::string("NT SERVICE\\") + kEngine;
  EXPECT_WIN(m->LookupAccountSid(account), kErrNoneMapped);
  auto created = m->CreateService(kEngine, ServiceConfig(kEngine, "run", true));
  ASSERT_TRUE(created) << created.error().Message();
  auto& svc = **created;
  EXPECT_EQ(*m->LookupAccountSid(account), kEngineSid);
  EXPECT_EQ(*m->LookupSidAccount(kEngineSid), account);

  ASSERT_TRUE(svc.Start());
  Status st = WaitState(svc, State::kRunning);
  EXPECT_EQ(st.controls_accepted, kAcceptStop | kAcceptShutdown);
  ASSERT_NE(st.process_id, 0u);
  // The service runs under its own account and sees it.
  auto uid = ProcessUid(static_cast<pid_t>(st.process_id));
  ASSERT_TRUE(uid);
  EXPECT_NE(*uid, 0u);
  EXPECT_EQ(WaitServiceEvent(kEngine), fmt::format("uid={} gid={}", *uid, *uid));
  EXPECT_EQ(platform::SidForUid(*uid)->String(), kEngineSid);
  // Its credential vault was made for it by the manager.
  struct stat vault {};
  ASSERT_EQ(::lstat((dir_ + "/Credentials/" + kEngineSid).c_str(), &vault), 0);
  EXPECT_EQ(vault.st_uid, *uid);
  EXPECT_EQ(vault.st_mode & 07777, 0700u);

  auto again = svc.SendControl(Control::kInterrogate);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->state, State::kRunning);
  EXPECT_WIN(svc.Start(), kErrServiceAlreadyRunning);
  EXPECT_WIN(m->CreateService(kEngine, ServiceConfig(kEngine, "run", true)), kErrServiceExists);

  ASSERT_TRUE(svc.SendControl(Control::kStop));
  st = WaitState(svc, State::kStopped);
  EXPECT_EQ(st.win32_exit_code, 0u);
  EXPECT_EQ(st.service_specific_exit_code, 0u);
  EXPECT_EQ(st.process_id, 0u);
  EXPECT_WIN(svc.SendControl(Control::kStop), kErrServiceNotActive);

  // Deletion waits until every handle, here one of another connection, is closed.
  auto m2 = Mgr();
  auto other = m2->OpenService(kEngine);
  ASSERT_TRUE(other);
  ASSERT_TRUE(svc.Delete());
  EXPECT_WIN(m->OpenService(kEngine), kErrServiceMarkedForDelete);
  EXPECT_WIN(m->CreateService(kEngine, ServiceConfig(kEngine, "run", true)),
             kErrServiceMarkedForDelete);
  ASSERT_TRUE(svc.Close());
  EXPECT_WIN(m->OpenService(kEngine), kErrServiceMarkedForDelete);
  m2.reset();  // closing the connection closes its handles
  EXPECT_WIN(m->OpenService(kEngine), kErrServiceDoesNotExist);
  EXPECT_FALSE(
      fs::exists(dir_ + "/registry/HKLM/SYSTEM/CurrentControlSet/Services/" + kEngine + ".json"));
  EXPECT_WIN(m->LookupAccountSid(account), kErrNoneMapped);
  EXPECT_WIN(m->LookupSidAccount(kEngineSid), kErrNoneMapped);

  // Re-created, the account keeps its uid and SID.
  auto recreated = m->CreateService(kEngine, ServiceConfig(kEngine, "run", true));
  ASSERT_TRUE(recreated);
  EXPECT_EQ(*m->LookupAccountSid(account), kEngineSid);
  ASSERT_TRUE((*recreated)->Start());
  st = WaitState(**recreated, State::kRunning);
  EXPECT_EQ(ProcessUid(static_cast<pid_t>(st.process_id)), uid);
  ASSERT_TRUE((*recreated)->SendControl(Control::kStop));
  WaitState(**recreated, State::kStopped);
}

TEST_F(DaemonTest, BootPreparesThePipeNamespace) {
  // An unprivileged service may be the first to serve a pipe after boot.
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ + "/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  const std::string name = std::string(windowsipc::kPipePrefix) + "scm-boot";
  EXPECT_EQ(platform::testing::RunAs(65534, 65534,
                                     [&] { return windowsipc::Listen(name, "SY") ? 0 : 1; }),
            0);
}

TEST_F(DaemonTest, ExitCodesOfStoppedAndCrashedServices) {
  auto m = Mgr();
  ASSERT_TRUE(m);
  auto failing = m->CreateService("exit-one", ServiceConfig("exit-one", "run 1", false));
  ASSERT_TRUE(failing);
  // A service that has not run yet does not read as one that ended well.
  EXPECT_EQ((*failing)->QueryStatus()->win32_exit_code, kErrServiceNeverStarted);
  ASSERT_TRUE((*failing)->Start());
  WaitState(**failing, State::kRunning);
  ASSERT_TRUE((*failing)->SendControl(Control::kStop));
  EXPECT_EQ(WaitState(**failing, State::kStopped).win32_exit_code, 1u);

  auto crashing = m->CreateService("crasher", ServiceConfig("crasher", "crash", true));
  ASSERT_TRUE(crashing);
  ASSERT_TRUE((*crashing)->Start());
  Status st = WaitState(**crashing, State::kStopped);
  EXPECT_EQ(st.win32_exit_code, kErrProcessAborted);
  // A crashed service can be started again.
  ASSERT_TRUE((*crashing)->Start());
  WaitState(**crashing, State::kStopped);
}

// A job accepts no Stop; ending the manager ends it all the same.
TEST_F(DaemonTest, AJobThatAcceptsNoStop) {
  auto m = Mgr();
  ASSERT_TRUE(m);
  auto job = m->CreateService("job", ServiceConfig("job", "job", false));
  ASSERT_TRUE(job);
  ASSERT_TRUE((*job)->Start());
  Status st = WaitState(**job, State::kRunning);
  const auto process = scm::testing::HoldServiceProcess(**job);
  ASSERT_TRUE(process) << "the job runs no process";
  EXPECT_EQ(st.controls_accepted, 0u);
  EXPECT_WIN((*job)->SendControl(Control::kStop), kErrInvalidServiceControl);
  EXPECT_WIN((*job)->SendControl(Control::kShutdown), kErrInvalidServiceControl);
  auto again = (*job)->SendControl(Control::kInterrogate);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, State::kRunning);
  m.reset();
  EXPECT_EQ(StopDaemon(), 0);
  EXPECT_TRUE(process.Ended());
}

TEST_F(DaemonTest, StartFailures) {
  auto m = Mgr();
  ASSERT_TRUE(m);
  EXPECT_WIN(m->OpenService("no-such-service"), kErrServiceDoesNotExist);

  Config missing = ServiceConfig("missing", "run", false);
  missing.BinaryPathName = "\"" + dir_ + "/Program Files/none.exe\" run";
  auto svc = m->CreateService("missing", missing);
  ASSERT_TRUE(svc);
  EXPECT_WIN((*svc)->Start(), kErrFileNotFound);
  EXPECT_EQ((*svc)->QueryStatus()->state, State::kStopped);

  // An image whose digest security software blocks does not start.
  auto blocked = m->CreateService("blocked", ServiceConfig("blocked", "run", true));
  ASSERT_TRUE(blocked);
  fs::create_directories(dir_ + "/policy");
  std::ofstream(dir_ + "/policy/blocked-sha256") << "0000\n" << Sha256File(exe_) << "\n";
  EXPECT_WIN((*blocked)->Start(), kErrVirusInfected);
  EXPECT_EQ((*blocked)->QueryStatus()->state, State::kStopped);
  fs::remove(dir_ + "/policy/blocked-sha256");
  ASSERT_TRUE((*blocked)->Start());
  WaitState(**blocked, State::kRunning);
  ASSERT_TRUE((*blocked)->SendControl(Control::kStop));
  WaitState(**blocked, State::kStopped);
}

TEST_F(DaemonTest, AProgramThatNeverConnectsTimesOut) {
  StopDaemon();
  StartDaemon("300");
  auto m = Mgr();
  ASSERT_TRUE(m);
  Config c;
  c.BinaryPathName = "/bin/sleep 60";
  auto svc = m->CreateService("silent", c);
  ASSERT_TRUE(svc);
  EXPECT_WIN((*svc)->Start(), kErrServiceRequestTimeout);
  EXPECT_EQ(WaitState(**svc, State::kStopped).win32_exit_code, kErrServiceRequestTimeout);
}

// A service killed at its start limit may take its time to end (starved,
// or held at its exit by a tracer); the manager waits for it on events and
// looks at no limit of it again in the meantime. The test follows the
// manager's children, holds the service's process at its exit, and counts
// the manager's polls until it lets the process go: one that spins there
// polls over and over, taking the CPU that process needs to end.
TEST_F(DaemonTest, AServiceKilledAtItsStartLimitLeavesTheManagerWaitingUntilItEnds) {
  StopDaemon();
  StartDaemon("300");
  auto m = Mgr();
  ASSERT_TRUE(m);
  Config c;
  c.BinaryPathName = "/bin/sleep 60";
  auto svc = m->CreateService("lingering", c);
  ASSERT_TRUE(svc);
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, daemon_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK),
            0)
      << std::strerror(errno);
  std::optional<Result<void>> started;
  std::thread starter([&] { started = (*svc)->Start(); });
  // Every stop goes on as it would untraced, but the service process's
  // exit, which is held.
  pid_t held = 0;
  while (held == 0) {
    int st = 0;
    const pid_t tid = ::waitpid(-1, &st, __WALL);
    if (tid <= 0 || (tid == daemon_ && !WIFSTOPPED(st))) break;
    if (!WIFSTOPPED(st)) continue;
    const int sig = WSTOPSIG(st), event = st >> 16;
    if (tid != daemon_ && event == PTRACE_EVENT_EXIT) {
      held = tid;
      break;
    }
    // A new child's first stop: from here on it stops at its exit.
    if (tid != daemon_ && event == PTRACE_EVENT_STOP) ::ptrace(PTRACE_SETOPTIONS, tid, nullptr, PTRACE_O_TRACEEXIT);
    ::ptrace(PTRACE_CONT, tid, nullptr, event == 0 && sig != (SIGTRAP | 0x80) ? sig : 0);
  }
  ASSERT_GT(held, 0) << "the service's process was not seen ending";

  // The manager's polls while the killed process lingers: it already
  // answered the start, and waits for the process to end.
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, daemon_, nullptr, nullptr), 0);
  long polls = 0;
  bool stopped = false;
  for (int look = 0; look < 60; ++look) {
    for (int st = 0; ::waitpid(daemon_, &st, __WALL | WNOHANG) == daemon_;) {
      if (!WIFSTOPPED(st)) break;
      stopped = true;
      __ptrace_syscall_info info{};
      if (WSTOPSIG(st) == (SIGTRAP | 0x80) && ::ptrace(PTRACE_GET_SYSCALL_INFO, daemon_, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY && (info.entry.nr == SYS_poll || info.entry.nr == SYS_ppoll))
        ++polls;
      const int sig = WSTOPSIG(st);
      ::ptrace(PTRACE_SYSCALL, daemon_, nullptr, (st >> 16) == 0 && sig != (SIGTRAP | 0x80) ? sig : 0);
    }
    std::this_thread::sleep_for(5ms);
  }
  // Let go: the manager at its next stop, then the process.
  int st = 0;
  if (::ptrace(PTRACE_INTERRUPT, daemon_, nullptr, nullptr) == 0) ::waitpid(daemon_, &st, __WALL);
  ::ptrace(PTRACE_DETACH, daemon_, nullptr, nullptr);
  ::ptrace(PTRACE_DETACH, held, nullptr, nullptr);
  starter.join();
  EXPECT_TRUE(stopped);
  EXPECT_LE(polls, 2) << "the manager polled " << polls << " times while the process it killed lingered";
  ASSERT_TRUE(started);
  EXPECT_WIN(*started, kErrServiceRequestTimeout);
  EXPECT_EQ(WaitState(**svc, State::kStopped).win32_exit_code, kErrServiceRequestTimeout);
}

TEST_F(DaemonTest, OrdinaryCallersMayOnlyLook) {
  {
    auto m = Mgr();
    ASSERT_TRUE(m);
    auto svc = m->CreateService(kEngine, ServiceConfig(kEngine, "run", true));
    ASSERT_TRUE(svc && (*svc)->Start());
    WaitState(**svc, State::kRunning);
  }
  std::string dir = dir_;
  int rc = platform::testing::RunAs(65534, 65534, [&]() -> int {
    auto m = DaemonConnector(dir).Connect();
    if (!m) return 10;
    auto svc = (*m)->OpenService(kEngine);
    if (!svc) return 11;
    if (!(*svc)->QueryConfig() || !(*svc)->QueryStatus()) return 12;
    auto st = (*svc)->SendControl(Control::kInterrogate);
    if (!st || st->state != State::kRunning) return 13;
    if (!(*m)->LookupAccountSid(std::string("NT SERVICE\\") + kEngine)) return 14;
    auto denied = [](const auto& r) { return !r && r.error().WinCode() == kErrAccessDenied; };
    if (!denied((*svc)->SendControl(Control::kStop))) return 20;
    if (!denied((*svc)->ChangeConfig(Config{.BinaryPathName = "/bin/true"}))) return 21;
    if (!denied((*svc)->Start())) return 22;
    if (!denied((*svc)->Delete())) return 23;
    if (!denied((*m)->CreateService("mine", Config{.BinaryPathName = "/bin/true"}))) return 24;
    if (!(*m)->ReportEvent("mine", kEventWarning, 3, "hello")) return 25;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(WaitServiceEvent("mine", 1, "Application.users.jsonl"), "hello");
  auto m = Mgr();
  auto svc = m->OpenService(kEngine);
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)->QueryStatus()->state, State::kRunning);
  EXPECT_EQ((*svc)->QueryConfig()->BinaryPathName,
            ServiceConfig(kEngine, "run", true).BinaryPathName);
  ASSERT_TRUE((*svc)->SendControl(Control::kStop));
  WaitState(**svc, State::kStopped);
}

// Any bytes from a caller get a refusal, never a crash or a stall.
TEST_F(DaemonTest, MalformedRequestsAreRefused) {
  {
    auto m = Mgr();
    ASSERT_TRUE(m && m->CreateService(kEngine, ServiceConfig(kEngine, "run", true)));
  }
  std::string socket_path = dir_ + "/scm/scm.sock";
  int rc = platform::testing::RunAs(65534, 65534, [&]() -> int {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 10;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Valid requests to start from: open (handle 1), query, control, create.
    std::vector<std::string> seeds;
    seeds.push_back(wire::Writer().U8(1).Str(kEngine).Bytes());
    seeds.push_back(wire::Writer().U8(7).U32(1).Bytes());
    seeds.push_back(wire::Writer().U8(6).U32(1).U32(4).Bytes());
    seeds.push_back(
        wire::Writer().U8(2).Str("x").Cfg(Config{.BinaryPathName = "/bin/true"}).Bytes());
    seeds.push_back(wire::Writer().U8(12).Str("src").U16(1).U32(1).Str("m").Bytes());
    std::mt19937 rng(11);
    for (int i = 0; i < 400; ++i) {
      std::string msg = seeds[rng() % seeds.size()];
      msg.resize(rng() % (msg.size() + 2));
      for (int k = 0; k < 2 && !msg.empty(); ++k)
        msg[rng() % msg.size()] = static_cast<char>(rng());
      if (msg.empty()) msg = std::string(1, '\0');  // an empty datagram reads as a hang-up
      if (::send(fd, msg.data(), msg.size(), 0) < 0) return 11;
      char buf[70000];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 8) {
        std::fprintf(stderr, "no reply to %s (%zd)\n", errors::Quote(msg).c_str(), n);
        return 12;  // every request gets a reply
      }
    }
    ::close(fd);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  auto m = Mgr();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->OpenService(kEngine));
}

TEST_F(DaemonTest, RestartKeepsRegistrationsAndStartsAutomaticServices) {
  Config automatic = ServiceConfig("auto-svc", "run", true);
  automatic.StartType = kStartAutomatic;
  automatic.Description = "started at boot";
  automatic.Dependencies = {"Tcpip", "Dhcp"};
  automatic.DisplayName = "Auto \"quoted\" service";
  automatic.DelayedAutoStart = true;
  Config demand = ServiceConfig("demand-svc", "run", false);
  Config want_auto, want_demand;
  platform::testing::HeldProcess first;
  {
    auto m = Mgr();
    ASSERT_TRUE(m);
    auto a = m->CreateService("auto-svc", automatic);
    auto d = m->CreateService("demand-svc", demand);
    ASSERT_TRUE(a && d);
    want_auto = *(*a)->QueryConfig();
    want_demand = *(*d)->QueryConfig();
    EXPECT_EQ(want_demand.ServiceStartName, "LocalSystem");
    ASSERT_TRUE((*a)->Start());
    ASSERT_EQ(WaitState(**a, State::kRunning).state, State::kRunning);
    first = scm::testing::HoldServiceProcess(**a);
    ASSERT_TRUE(first) << "the service runs no process";
  }
  // Ending the daemon shuts the running service down.
  EXPECT_EQ(StopDaemon(), 0);
  EXPECT_TRUE(first.Ended());
  ExpectNoStrays();

  StartDaemon();
  auto m = Mgr();
  ASSERT_TRUE(m);
  auto a = m->OpenService("auto-svc");
  auto d = m->OpenService("demand-svc");
  ASSERT_TRUE(a && d);
  EXPECT_EQ(*(*a)->QueryConfig(), want_auto);
  EXPECT_EQ(*(*d)->QueryConfig(), want_demand);
  WaitState(**a, State::kRunning);
  EXPECT_EQ((*d)->QueryStatus()->state, State::kStopped);
  EXPECT_EQ((*d)->QueryStatus()->win32_exit_code, kErrServiceNeverStarted);
  EXPECT_EQ(WaitServiceEvent("auto-svc", 2).rfind("uid=", 0), 0u);

  // A registry key removed behind the manager's back: the manager still holds it.
  EXPECT_TRUE(m->OpenServiceKey("demand-svc"));
  fs::remove(dir_ + "/registry/HKLM/SYSTEM/CurrentControlSet/Services/demand-svc.json");
  EXPECT_WIN(m->OpenServiceKey("demand-svc"), kErrFileNotFound);
  EXPECT_TRUE(m->OpenService("demand-svc"));
}

// A root that another account made or can write would let that account plant
// a registration the manager starts as LocalSystem at boot.
TEST_F(DaemonTest, UntrustedRootsAreRefused) {
  platform::testing::TestAccount mallory;
  ASSERT_TRUE(mallory.Ok()) << mallory.Error();
  const std::string marker = dir_ + "/planted-ran";
  const std::string services = "/registry/HKLM/SYSTEM/CurrentControlSet/Services";
  Entry planted;
  planted.name = "planted";
  planted.config.StartType = kStartAutomatic;
  planted.config.BinaryPathName = "/usr/bin/touch " + marker;
  const std::string registration = EncodeRegistration(planted);
  auto plant = [&](const std::string& root) {
    fs::create_directories(root + services);
    std::ofstream(root + services + "/planted.json") << registration;
  };
  // A drop folder anyone may create in, as the system's temporary folder is.
  const std::string drop = dir_ + "/drop";
  ASSERT_EQ(::mkdir(drop.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(drop.c_str(), 01777), 0);

  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the root to try
  };
  std::vector<Case> cases = {
      {"made by another account",
       [&] {
         std::string root = drop + "/theirs";
         EXPECT_EQ(mallory.Run([&] {
                     plant(root);
                     return fs::exists(root + services + "/planted.json") ? 0 : 1;
                   }),
                   0);
         return root;
       }},
      {"writable by everyone",
       [&] {
         std::string root = dir_ + "/open";
         plant(root);
         ::chmod(root.c_str(), 0777);
         return root;
       }},
      {"registry owned by another account",
       [&] {
         std::string root = dir_ + "/reg";
         plant(root);
         EXPECT_EQ(::chown((root + "/registry").c_str(), mallory.Uid(), mallory.Gid()), 0);
         return root;
       }},
      {"event log writable by another account's group",
       [&] {
         std::string root = dir_ + "/log";
         plant(root);
         fs::create_directories(root + "/EventLog");
         ::chown((root + "/EventLog").c_str(), 0, mallory.Gid());
         ::chmod((root + "/EventLog").c_str(), 0775);
         return root;
       }},
      {"Windows folder owned by another account",
       [&] {
         std::string root = dir_ + "/win";
         plant(root);
         fs::create_directories(root + "/Windows");
         ::chown((root + "/Windows").c_str(), mallory.Uid(), mallory.Gid());
         return root;
       }},
      {"a link to a trusted root",
       [&] {
         std::string real = dir_ + "/real";
         plant(real);
         fs::create_directory_symlink(real, dir_ + "/linked");
         return dir_ + "/linked";
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = c.make();
    auto [status, text] = RunRefusedDaemon(root);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << " " << text;
    EXPECT_NE(text.find("tarnvex-scm: service manager: "), std::string::npos) << text;
    EXPECT_TRUE(text.find("not a trusted folder") != std::string::npos ||
                text.find("is a link") != std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(marker)) << "a planted registration ran";
  }
  // The trusted root of this test serves as ever.
  auto m = Mgr();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->LookupAccountSid("SYSTEM"));
}

// A "#!" script runs as a service like a program does.
TEST_F(DaemonTest, ScriptServicesStart) {
  const std::string script = dir_ + "/Program Files/Test Service/svc.sh";
  std::ofstream(script) << "#!/bin/sh\nexec \"" << exe_ << "\" \"$@\"\n";
  fs::permissions(script, fs::perms(0755));
  auto m = Mgr();
  ASSERT_TRUE(m);
  Config c = ServiceConfig("scripted", "run", true);
  c.BinaryPathName = "\"" + script + "\" run";
  auto svc = m->CreateService("scripted", c);
  ASSERT_TRUE(svc) << svc.error().Message();
  auto started = (*svc)->Start();
  ASSERT_TRUE(started) << started.error().Message();
  WaitState(**svc, State::kRunning);
  ASSERT_TRUE((*svc)->SendControl(Control::kStop));
  EXPECT_EQ(WaitState(**svc, State::kStopped).win32_exit_code, 0u);
}

// Hundreds of interrogations in flight from ordinary accounts: the manager
// keeps one control in a service's hands at a time, never blocks on it, and
// keeps serving root (stop, start, the end of the manager itself).
TEST_F(DaemonTest, InterrogationFloodNeverStallsTheManager) {
  constexpr int kAccounts = 5, kSessions = 60, kPipelined = 8;
  // On a busy machine a service, which runs in a session of its own, may
  // wait many seconds for a turn on the CPU (seen: a new thread of it still
  // runnable and never run after 3 s): the manager gives it the two minutes
  // the waits of this test allow a service that hangs, to connect and to
  // take each control. That root is served ahead of the flood is shown
  // exactly by RootIsServedBeforeTheFloodWaitingBesideIt.
  StopDaemon();
  StartDaemon("120000", nullptr, "120000");
  std::vector<std::unique_ptr<platform::testing::TestAccount>> accounts;
  for (int i = 0; i < kAccounts; ++i) {
    accounts.push_back(std::make_unique<platform::testing::TestAccount>());
    ASSERT_TRUE(accounts.back()->Ok()) << accounts.back()->Error();
  }
  {
    auto m = Mgr();
    ASSERT_TRUE(m);
    auto svc = m->CreateService(kEngine, ServiceConfig(kEngine, "run", true));
    ASSERT_TRUE(svc && (*svc)->Start());
    WaitState(**svc, State::kRunning);
  }
  int ready[2], stop[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  const std::string socket_path = dir_ + "/scm/scm.sock";
  auto flood = [&]() -> int {
    ::close(ready[0]);
    ::close(stop[1]);
    std::vector<pollfd> fds;
    const std::string open = wire::Writer().U8(static_cast<std::uint8_t>(wire::Op::kOpen)).Str(kEngine).Bytes();
    const std::string ask = wire::Writer()
                                .U8(static_cast<std::uint8_t>(wire::Op::kControl))
                                .U32(1)
                                .U32(static_cast<std::uint32_t>(Control::kInterrogate))
                                .Bytes();
    for (int i = 0; i < kSessions; ++i) {
      int fd = OpenRawSession(socket_path);
      if (fd < 0) return 10;
      char buf[512];
      if (::send(fd, open.data(), open.size(), 0) < 0 || ::recv(fd, buf, sizeof buf, 0) < 12) return 11;
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      for (int k = 0; k < kPipelined; ++k) (void)::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
      fds.push_back({fd, POLLIN, 0});
    }
    (void)!::write(ready[1], "r", 1);
    fds.push_back({stop[0], POLLIN, 0});
    long answers = 0;
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) return 12;
      if (fds.back().revents != 0) break;
      for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[512];
        while (::recv(fds[i].fd, buf, sizeof buf, 0) > 0) {
          ++answers;
          (void)::send(fds[i].fd, ask.data(), ask.size(), MSG_NOSIGNAL);
        }
      }
    }
    return answers > 0 ? 0 : 13;
  };
  std::vector<pid_t> floods;
  for (auto& a : accounts) floods.push_back(a->Start(flood));
  ::close(ready[1]);
  ::close(stop[0]);
  for (int i = 0; i < kAccounts; ++i) {
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "a flood never got going";
  }
  ::close(ready[0]);

  // Root is served all along: interrogation, stop, a new start.
  auto m = Mgr();
  ASSERT_TRUE(m);
  auto svc = m->OpenService(kEngine);
  ASSERT_TRUE(svc);
  for (int i = 0; i < 5; ++i) {
    auto st = (*svc)->SendControl(Control::kInterrogate);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->state, State::kRunning);
  }
  auto stopped = (*svc)->SendControl(Control::kStop);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  WaitState(**svc, State::kStopped);
  ASSERT_TRUE((*svc)->Start());
  WaitState(**svc, State::kRunning);

  ::close(stop[1]);
  for (pid_t pid : floods) EXPECT_EQ(platform::testing::Wait(pid), 0);
  svc->reset();
  m.reset();
  // The manager still ends on SIGTERM, stopping the service.
  EXPECT_EQ(StopDaemon(), 0);
}

// Lengths of the replies the manager sends (sendto calls of `pid`, which is
// held in a ptrace stop) once it runs again, up to and including the first of
// length `last`; nothing when it ends or stops otherwise first.
std::optional<std::vector<std::size_t>> ReplyLengthsUntil(pid_t pid, std::size_t last) {
  std::vector<std::size_t> lengths;
  for (int stops = 0; stops < 1000000; ++stops) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) return std::nullopt;
    int st = 0;
    if (::waitpid(pid, &st, __WALL) != pid || !WIFSTOPPED(st)) return std::nullopt;
    if (WSTOPSIG(st) != (SIGTRAP | 0x80)) continue;
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return std::nullopt;
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_sendto) continue;
    lengths.push_back(static_cast<std::size_t>(info.entry.args[2]));
    if (lengths.back() == last) return lengths;
  }
  return std::nullopt;
}

// The requests of ordinary accounts that wait beside one of root's are not
// served first: with the manager held while they all arrive, its first reply
// once it runs again is root's, however many sessions of other accounts are
// waiting (a flood of them would otherwise put a whole round of its requests
// ahead of every request of root and every report of a service).
TEST_F(DaemonTest, RootIsServedBeforeTheFloodWaitingBesideIt) {
  constexpr int kSessions = 60;
  platform::testing::TestAccount mallory;
  ASSERT_TRUE(mallory.Ok()) << mallory.Error();
  const std::string socket_path = dir_ + "/scm/scm.sock";
  const std::string theirs =
      wire::Writer().U8(static_cast<std::uint8_t>(wire::Op::kLookupAccount)).Str("SYSTEM").Bytes();
  const std::string mine =
      wire::Writer().U8(static_cast<std::uint8_t>(wire::Op::kLookupSid)).Str("S-1-5-18").Bytes();
  // What each reply weighs: the manager's replies are told apart by it.
  int probe = OpenRawSession(socket_path);
  ASSERT_GE(probe, 0);
  char buf[512];
  ASSERT_GT(::send(probe, theirs.data(), theirs.size(), 0), 0);
  const ssize_t their_reply = ::recv(probe, buf, sizeof buf, 0);
  ASSERT_GT(::send(probe, mine.data(), mine.size(), 0), 0);
  const ssize_t my_reply = ::recv(probe, buf, sizeof buf, 0);
  ::close(probe);
  ASSERT_GT(their_reply, 8);
  ASSERT_GT(my_reply, 8);
  ASSERT_NE(their_reply, my_reply);

  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  pid_t flood = mallory.Start([&]() -> int {
    ::close(ready[0]);
    ::close(go[1]);
    std::vector<int> fds;
    for (int i = 0; i < kSessions; ++i) {
      int fd = OpenRawSession(socket_path);
      if (fd < 0) return 10;
      fds.push_back(fd);
    }
    char b = 0;
    if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &b, 1) != 1) return 11;
    for (int fd : fds) {
      if (::send(fd, theirs.data(), theirs.size(), 0) < 0) return 12;
    }
    if (::write(ready[1], "s", 1) != 1) return 13;
    (void)!::read(go[0], &b, 1);  // until told
    return 0;
  });
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the flood's sessions were not admitted";
  // Root's session is the newest.
  int root = OpenRawSession(socket_path);
  ASSERT_GE(root, 0);

  // The manager is held while every request arrives, then followed.
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, daemon_, nullptr, PTRACE_O_TRACESYSGOOD), 0) << std::strerror(errno);
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, daemon_, nullptr, nullptr), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(daemon_, &st, __WALL), daemon_);
  ASSERT_TRUE(WIFSTOPPED(st));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_GT(::send(root, mine.data(), mine.size(), 0), 0);
  auto lengths = ReplyLengthsUntil(daemon_, static_cast<std::size_t>(my_reply));
  ::ptrace(PTRACE_DETACH, daemon_, nullptr, nullptr);
  ASSERT_TRUE(lengths) << "the manager never answered root";
  EXPECT_EQ(lengths->size(), 1u) << lengths->size() - 1 << " replies to other accounts came first";
  EXPECT_EQ(::recv(root, buf, sizeof buf, 0), my_reply);

  ::close(go[1]);
  ::close(ready[0]);
  ::close(root);
  EXPECT_EQ(platform::testing::Wait(flood), 0);
}

// One account cannot take every session: it gets its share, root and other
// accounts still get in, and sessions whose callers hung up make room.
TEST_F(DaemonTest, SessionsAreCappedPerAccount) {
  platform::testing::TestAccount mallory, alice;
  ASSERT_TRUE(mallory.Ok() && alice.Ok()) << mallory.Error() << alice.Error();
  const std::string socket_path = dir_ + "/scm/scm.sock";
  int ready[2], done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  pid_t hog = mallory.Start([&]() -> int {
    ::close(ready[0]);
    ::close(done[1]);
    std::vector<int> held;
    for (int round = 0; round < 3; ++round) {
      // Take sessions until refused, then hang up on all of them at once.
      for (int i = 0; i < 1000; ++i) {
        int fd = OpenRawSession(socket_path);
        if (fd < 0) break;
        held.push_back(fd);
      }
      if (held.empty() || held.size() >= 512) return 10 + round;
      if (round == 2) break;
      for (int fd : held) ::close(fd);
      held.clear();
    }
    std::string count = std::to_string(held.size());
    (void)!::write(ready[1], count.data(), count.size());
    ::close(ready[1]);
    char b;
    (void)!::read(done[0], &b, 1);  // hold them until told
    return 0;
  });
  ::close(ready[1]);
  ::close(done[0]);
  char buf[16] = {};
  ASSERT_GT(::read(ready[0], buf, sizeof buf - 1), 0);
  ::close(ready[0]);
  EXPECT_EQ(std::atoi(buf), 64);  // the same share in each round

  // Root is admitted, and another account is too.
  std::vector<std::unique_ptr<Manager>> roots;
  for (int i = 0; i < 8; ++i) {
    roots.push_back(Mgr());
    ASSERT_TRUE(roots.back());
    EXPECT_TRUE(roots.back()->LookupAccountSid("SYSTEM"));
  }
  EXPECT_EQ(alice.Run([&] {
              int fd = OpenRawSession(socket_path);
              return fd >= 0 ? 0 : 1;
            }),
            0);
  ::close(done[1]);
  EXPECT_EQ(platform::testing::Wait(hog), 0);
}

// The event log is shared: an ordinary account cannot speak as the manager,
// gets a bounded share of the log, and the log itself stays bounded.
TEST_F(DaemonTest, EventLogIsSharedFairlyAndBounded) {
  platform::testing::TestAccount mallory;
  ASSERT_TRUE(mallory.Ok()) << mallory.Error();
  const std::string log = dir_ + "/EventLog/Application.jsonl";
  const std::string dir = dir_;
  EXPECT_EQ(mallory.Run([&]() -> int {
              auto m = DaemonConnector(dir).Connect();
              if (!m) return 10;
              auto code = [](const Result<void>& r) { return r ? 0u : r.error().WinCode(); };
              for (const char* source : {"Service Control Manager", "service control MANAGER"}) {
                if (code((*m)->ReportEvent(source, kEventError, 7034, "forged")) != kErrAccessDenied) return 11;
              }
              if (code((*m)->ReportEvent("mine", kEventError, 1, std::string(9000, 'x'))) != kErrInvalidParameter)
                return 12;
              // Flooding stops at the account's share...
              int written = 0;
              for (; written < 100000; ++written) {
                auto r = (*m)->ReportEvent("mine", kEventError, 1, std::string(8000, 'x'));
                if (!r) {
                  if (r.error().WinCode() != kErrLogFileFull) return 13;
                  break;
                }
              }
              if (written == 0 || written >= 1000) return 14;
              // ...which comes back over time.
              for (int i = 0; i < 3000; ++i) {
                if ((*m)->ReportEvent("mine", kEventWarning, 2, "later")) return 0;
                std::this_thread::sleep_for(10ms);
              }
              return 15;
            }),
            0);
  const std::string users = dir_ + "/EventLog/Application.users.jsonl";
  EXPECT_LT(fs::file_size(users), 1024u * 1024u);
  EXPECT_EQ(ReadText(users).find("forged"), std::string::npos);
  EXPECT_EQ(ReadText(log).find("forged"), std::string::npos);

  // Root is never limited; past its size the log starts over, keeping one
  // previous file, and every line stays whole.
  auto m = Mgr();
  ASSERT_TRUE(m);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(m->ReportEvent("bulk", kEventInformation, 3, std::string(30000, 'y')));
  }
  ASSERT_TRUE(m->ReportEvent("root-source", kEventInformation, 4, "after"));
  EXPECT_EQ(WaitServiceEvent("root-source"), "after");
  const std::string previous = dir_ + "/EventLog/Application.1.jsonl";
  ASSERT_TRUE(fs::exists(previous));
  EXPECT_LE(fs::file_size(previous), 8u * 1024 * 1024 + 40000);
  EXPECT_LT(fs::file_size(log), 8u * 1024 * 1024);
  for (const auto& file : {log, previous}) {
    std::istringstream in(ReadText(file));
    std::string line;
    while (std::getline(in, line)) ASSERT_TRUE(DecodeEvent(line)) << file;
  }
}

// However much an ordinary account writes, the system's own events (the
// manager's and its services') stay in the system's log: the account's
// events go to a log of their own.
TEST_F(DaemonTest, OrdinaryAccountsCannotPushTheSystemsEventsOut) {
  platform::testing::TestAccount mallory;
  ASSERT_TRUE(mallory.Ok()) << mallory.Error();
  // Small log files, so that one account's share fills them many times over.
  StopDaemon();
  StartDaemon("30000", "65536");
  auto m = Mgr();
  ASSERT_TRUE(m);
  auto reporter = m->CreateService("reporter", ServiceConfig("reporter", "run", true));
  ASSERT_TRUE(reporter);
  ASSERT_TRUE((*reporter)->Start());
  const std::string reported = WaitServiceEvent("reporter");
  ASSERT_NE(reported, "");
  auto crasher = m->CreateService("crasher", ServiceConfig("crasher", "crash", true));
  ASSERT_TRUE(crasher);
  ASSERT_TRUE((*crasher)->Start());
  WaitState(**crasher, State::kStopped);
  const std::string failure = "The crasher service terminated unexpectedly.";
  ASSERT_EQ(WaitServiceEvent("Service Control Manager"), failure);

  const std::string dir = dir_;
  EXPECT_EQ(mallory.Run([&]() -> int {
              auto mgr = DaemonConnector(dir).Connect();
              if (!mgr) return 10;
              int written = 0;
              for (; written < 1000; ++written) {
                if (!(*mgr)->ReportEvent("mine", kEventError, 1, std::string(8000, 'x'))) break;
              }
              return written >= 40 ? 0 : 11;  // over 300 KiB: the small logs several times over
            }),
            0);
  EXPECT_EQ(WaitServiceEvent("Service Control Manager"), failure);
  EXPECT_EQ(WaitServiceEvent("reporter"), reported);
  const std::string users = dir_ + "/EventLog/Application.users.jsonl";
  std::istringstream in(ReadText(users));
  std::string line, last;
  while (std::getline(in, line)) last = line;
  auto ev = DecodeEvent(last);
  ASSERT_TRUE(ev) << last;
  EXPECT_EQ(ev->source, "mine");
  EXPECT_EQ(ev->user, platform::SidForUid(mallory.Uid())->String());
  EXPECT_LE(fs::file_size(users), 65536u + 8200u);
  EXPECT_EQ(ReadText(dir_ + "/EventLog/Application.jsonl").find(std::string(100, 'x')), std::string::npos);
}

// An ordinary account holding a handle cannot keep a deleted service alive.
TEST_F(DaemonTest, OrdinaryHandlesDoNotDelayDeletion) {
  platform::testing::TestAccount mallory;
  ASSERT_TRUE(mallory.Ok()) << mallory.Error();
  auto m = Mgr();
  ASSERT_TRUE(m);
  auto svc = m->CreateService("doomed", ServiceConfig("doomed", "run", true));
  ASSERT_TRUE(svc);
  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const std::string dir = dir_;
  pid_t holder = mallory.Start([&]() -> int {
    ::close(ready[0]);
    ::close(go[1]);
    auto mm = DaemonConnector(dir).Connect();
    if (!mm) return 10;
    auto held = (*mm)->OpenService("doomed");
    if (!held) return 11;
    (void)!::write(ready[1], "r", 1);
    char b;
    (void)!::read(go[0], &b, 1);
    auto st = (*held)->QueryStatus();
    return !st && st.error().WinCode() == kErrInvalidHandle ? 0 : 12;
  });
  ::close(ready[1]);
  ::close(go[0]);
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  ASSERT_TRUE((*svc)->Delete());
  ASSERT_TRUE((*svc)->Close());
  EXPECT_WIN(m->OpenService("doomed"), kErrServiceDoesNotExist);
  EXPECT_TRUE(m->CreateService("doomed", ServiceConfig("doomed", "run", true)));
  ::close(go[1]);
  EXPECT_EQ(platform::testing::Wait(holder), 0);
}

}  // namespace
}  // namespace tarnvex::scm
