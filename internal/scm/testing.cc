/*
 * Runs a real service manager as a child process for tests, drives services through it, and
 * preserves evidence when a test fails. The constructor forks and polls until a connection works;
 * Stop reports, sends SIGTERM, and reaps the child. The order matters: ReportFailure reads live
 * processes from /proc, so it comes before the signal, while KeepRoot moves the directory the
 * daemon uses, so it comes after the end. The waiting helpers poll every 10 ms against a
 * steady-clock deadline.
 */
#include "internal/scm/testing.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace tarnvex::scm::testing {

using namespace std::chrono_literals;

TestDaemon::TestDaemon(const std::string& daemon_bin, const std::string& root) : root_(root) {
  // Taken before the fork, so the child knows its parent's id even if the parent has ended by the
  // time it looks.
  const pid_t test = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    started_ = errors::Fail(errors::Wrap("fork", errors::FromErrno(errno)));
    // Back to 0, since Pid() promises that for no daemon, and -1 given to kill would mean every
    // process it may signal.
    pid_ = 0;
    return;
  }
  if (pid_ == 0) {
    // A killed test leaves no manager behind: it is asked to end (and so
    // stops its services) when the test does.
    if (!platform::testing::EndWithParent(test, SIGTERM)) ::_exit(127);
    ::execl(daemon_bin.c_str(), daemon_bin.c_str(), "--root", root.c_str(), "--shutdown-timeout-ms", "5000",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    // Success leaves started_ at its default, which is the good result. The trial connection is
    // dropped at once.
    if (DaemonConnector(root_).Connect()) return;
    int status = 0;
    // Notices a daemon that died instead of waiting out the 20 s. The status is the raw wait
    // status: a failed exec ends with 127 and shows as 127 * 256 = 32512.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      started_ = errors::Fail(errors::Errorf("the service manager ended at start (status {})", status));
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  // pid_ stays set here: the process may still be running, and the destructor has to stop it.
  started_ = errors::Fail(errors::New("the service manager did not come up"));
}

TestDaemon::~TestDaemon() {
  Stop();
  KeepRoot(root_);
}

Result<std::unique_ptr<Manager>> TestDaemon::Connect() const { return DaemonConnector(root_).Connect(); }

int TestDaemon::Stop() {
  // Makes a second call harmless: after an explicit Stop the destructor's call returns here,
  // without another report.
  if (pid_ <= 0) return -1;
  ReportFailure(root_, pid_);
  ::kill(pid_, SIGTERM);
  int status = 0;
  // The 30 s leave room for the 5000 ms shutdown timeout given to the daemon on its command line;
  // SIGKILL is for one that still has not ended.
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return status;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
  return status;
}

Result<Status> WaitState(Service& svc, State want, std::chrono::milliseconds limit) {
  Status last;
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    last = TV_TRY(svc.QueryStatus());
    // The state is tested before the time, so even a limit of 0 makes one query. Running out of
    // time is not an error: the caller must compare the returned state with `want`.
    if (last.state == want || std::chrono::steady_clock::now() >= until) return last;
    std::this_thread::sleep_for(10ms);
  }
}

Result<Status> StopAndWait(Service& svc, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto sent = svc.SendControl(Control::kStop);
    // Only 1061 (a pending state) is tried again. Any other refusal also leaves the loop and is
    // not returned; it shows as a service that is not stopped when the wait ends.
    if (sent || sent.error().WinCode() != kErrServiceCannotAcceptCtrl) break;
    Status st = TV_TRY(svc.QueryStatus());
    // The service may reach Stopped by itself between two tries.
    if (st.state == State::kStopped || std::chrono::steady_clock::now() >= until) return st;
    std::this_thread::sleep_for(10ms);
  }
  // Both phases share one limit: with 20 s and 3 s spent on retries, WaitState gets 17 s. A
  // negative rest becomes 0, which still gives one query.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return WaitState(svc, State::kStopped, std::max(left, std::chrono::milliseconds(0)));
}

platform::testing::HeldProcess HoldServiceProcess(Service& svc) {
  auto status = svc.QueryStatus();
  if (!status || status->process_id == 0) return {};
  const std::uint32_t pid = status->process_id;
  // The manager clears a service's process id in the same step that reaps
  // the process: while it reports the id, no other process can have it.
  return platform::testing::HeldProcess::Hold(static_cast<pid_t>(pid), [&](pid_t) {
    // The process may have ended after the first query, so the id is confirmed by asking again. A
    // failed query counts as no.
    auto again = svc.QueryStatus();
    return again && again->process_id == pid;
  });
}

platform::testing::HeldProcess HoldServiceProcess(Manager& mgr, std::string_view name) {
  auto svc = mgr.OpenService(name);
  if (!svc) return {};
  return HoldServiceProcess(**svc);
}

bool SignalServiceProcess(Service& svc, int sig) { return HoldServiceProcess(svc).Signal(sig); }

bool SignalServiceProcess(Manager& mgr, std::string_view name, int sig) {
  return HoldServiceProcess(mgr, name).Signal(sig);
}

std::vector<Event> EventsOf(const std::string& root, std::string_view source) {
  std::ifstream in(root + "/EventLog/Application.jsonl");
  std::vector<Event> out;
  std::string line;
  while (std::getline(in, line)) {
    // A line that does not decode, such as one only half written, is skipped. A missing file gives
    // an empty list.
    auto ev = DecodeEvent(line);
    if (ev && ev->source == source) out.push_back(std::move(*ev));
  }
  return out;
}

namespace {

namespace fs = std::filesystem;

// The whole of a small file, or its last `tail` bytes.
std::string ReadTail(const std::string& path, std::uintmax_t tail) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, which is taken as 0. A file of size 0, as /proc/PID/cmdline reports
  // itself, is read whole whatever `tail` is.
  const auto size = static_cast<std::uintmax_t>(std::max<std::streamoff>(in.tellg(), 0));
  std::string out;
  if (size > tail) {
    // For 20000 bytes and a tail of 16384 the note says 3616.
    out = "[... " + std::to_string(size - tail) + " bytes before ...]\n";
    in.seekg(static_cast<std::streamoff>(size - tail));
  } else {
    in.seekg(0);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return out + ss.str();
}

bool LogFile(const fs::path& p) {
  const std::string name = p.filename().string(), ext = p.extension().string();
  return ext == ".log" || ext == ".jsonl" || ext == ".out" || ext == ".err" || name == "out" || name == "err";
}

// Empty when the file cannot be opened, so a process that has just ended leaves blank fields in
// the report.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// "<suite>.<test>" of the running test, with '/' made '_'.
std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "no-test";
  // Parameterized tests have '/' in their names; KeepRoot needs a single path component.
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

}  // namespace

void ReportFailure(const std::string& root, pid_t daemon) {
  if (!::testing::Test::HasFailure() || root.empty()) return;
  constexpr std::uintmax_t kTail = 16 * 1024;
  std::ostringstream out;
  out << "==== failure report of " << TestName() << ": platform root " << root << "\n";
  std::vector<fs::path> logs;
  std::error_code ec;
  // With error codes instead of exceptions, a directory that vanishes or fails ends the walk, and
  // the logs found so far are still printed.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && LogFile(it->path())) logs.push_back(it->path());
  }
  std::sort(logs.begin(), logs.end());
  for (const auto& p : logs) {
    out << "---- " << p.string() << " (" << fs::file_size(p, ec) << " bytes)\n";
    std::string text = ReadTail(p.string(), kTail);
    out << text << (text.empty() || text.back() == '\n' ? "" : "\n");
  }
  if (logs.empty()) out << "---- no log files under the root\n";

  // The processes below this one: pid, parent, state, command line, and the
  // scheduler's figures (on the CPU, waiting for it, time slices).
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string stat = FirstLine(e.path().string() + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ')'. From "42 (a) b) S
    // 7" the last ')' leads to state S and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[static_cast<pid_t>(std::stol(name))] = ppid;
  }
  std::set<pid_t> below = {::getpid()};
  // Repeats until a pass adds nothing, since a child may have a lower id than its parent. With
  // test 10, daemon 20 and service 15 under 20, the first pass adds 20, the second 15, and the
  // third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (below.count(ppid) && below.insert(pid).second) grew = true;
  }
  below.erase(::getpid());
  out << "---- processes below the test (daemon " << daemon << "): pid ppid state schedstat(run-ns wait-ns slices) "
         "command, then each thread: tid name state schedstat and the kernel call it waits in\n";
  for (pid_t pid : below) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string stat = FirstLine(dir + "/stat");
    auto close = stat.rfind(')');
    // Stays '?' when the process ended after the listing above.
    char state = '?';
    if (close != std::string::npos && close + 2 < stat.size()) state = stat[close + 2];
    std::string cmd = ReadTail(dir + "/cmdline", 512);
    // The kernel separates the arguments with NUL bytes.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    out << pid << " " << parent[pid] << " " << state << " " << FirstLine(dir + "/schedstat") << " " << cmd << "\n";
    // Each thread apart: the process's own figures are its first thread's,
    // which in a service only waits for the manager while others work.
    std::vector<std::string> tids;
    for (const auto& t : fs::directory_iterator(dir + "/task", ec)) tids.push_back(t.path().filename().string());
    std::sort(tids.begin(), tids.end());
    for (const auto& tid : tids) {
      const std::string tdir = dir + "/task/" + tid;
      std::string tstat = FirstLine(tdir + "/stat");
      const auto open = tstat.find('('), tclose = tstat.rfind(')');
      // A thread that ended since the listing has no readable stat and is left out.
      if (open == std::string::npos || tclose == std::string::npos || tclose + 2 >= tstat.size()) continue;
      out << "  thread " << tid << " " << tstat.substr(open + 1, tclose - open - 1) << " " << tstat[tclose + 2] << " "
          << FirstLine(tdir + "/schedstat") << " in " << FirstLine(tdir + "/wchan") << "\n";
    }
  }
  if (below.empty()) out << "(none)\n";
  out << "==== end of the failure report\n";
  std::cerr << out.str() << std::flush;
}

void KeepRoot(const std::string& root) {
  // A root already moved no longer exists, so a repeated call does nothing.
  if (!::testing::Test::HasFailure() || root.empty() || !fs::exists(root)) return;
#ifdef TV_BINARY_DIR
  const fs::path kept = fs::path(TV_BINARY_DIR) / "kept-roots";
#else
  const fs::path kept = fs::temp_directory_path() / "kept-roots";
#endif
  std::error_code ec;
  fs::create_directories(kept, ec);
  // The process id keeps test processes running side by side from taking the same name.
  const std::string base = TestName() + "-" + std::to_string(::getpid());
  for (int n = 0; n < kMaxKeptRoots; ++n) {
    fs::path to = kept / (n == 0 ? base : base + "-" + std::to_string(n));
    // Taken names are passed over: with a limit of 3 the tries are base, base-1 and base-2.
    if (fs::exists(to, ec)) continue;
    fs::rename(root, to, ec);
    // rename cannot cross file systems. The copy leaves the original where it is, for the caller
    // to remove.
    if (ec == std::errc::cross_device_link) {
      // Another file system: a copy of its folders, files and links.
      ec.clear();
      fs::create_directories(to, ec);
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        const fs::path dest = to / fs::relative(it->path(), root);
        // A separate code for each item, so one file that cannot be copied neither ends the walk
        // nor changes `ec`.
        std::error_code one;
        // Links are tested first because the directory and file tests follow them. Sockets and
        // other special files are not copied.
        if (it->is_symlink(one)) {
          fs::copy_symlink(it->path(), dest, one);
        } else if (it->is_directory(one)) {
          fs::create_directories(dest, one);
        } else if (it->is_regular_file(one)) {
          fs::copy_file(it->path(), dest, one);
        }
      }
    }
    if (ec) {
      std::cerr << "kept root: cannot move " << root << " to " << to.string() << ": " << ec.message() << "\n";
    } else {
      std::cerr << "kept root: the failed test's platform root is " << to.string() << "\n";
    }
    return;
  }
  std::cerr << "kept root: " << kMaxKeptRoots << " roots of " << TestName() << " kept already; " << root
            << " goes\n";
}

}  // namespace tarnvex::scm::testing
