#include "internal/scm/testing.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tarnvex::scm::testing {

using namespace std::chrono_literals;

TestDaemon::TestDaemon(const std::string& daemon_bin, const std::string& root) : root_(root) {
  pid_ = ::fork();
  if (pid_ < 0) {
    started_ = errors::Fail(errors::Wrap("fork", errors::FromErrno(errno)));
    pid_ = 0;
    return;
  }
  if (pid_ == 0) {
    ::execl(daemon_bin.c_str(), daemon_bin.c_str(), "--root", root.c_str(), "--shutdown-timeout-ms", "5000",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (DaemonConnector(root_).Connect()) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      started_ = errors::Fail(errors::Errorf("the service manager ended at start (status {})", status));
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  started_ = errors::Fail(errors::New("the service manager did not come up"));
}

TestDaemon::~TestDaemon() { Stop(); }

Result<std::unique_ptr<Manager>> TestDaemon::Connect() const { return DaemonConnector(root_).Connect(); }

int TestDaemon::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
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
    if (last.state == want || std::chrono::steady_clock::now() >= until) return last;
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<Event> EventsOf(const std::string& root, std::string_view source) {
  std::ifstream in(root + "/EventLog/Application.jsonl");
  std::vector<Event> out;
  std::string line;
  while (std::getline(in, line)) {
    auto ev = DecodeEvent(line);
    if (ev && ev->source == source) out.push_back(std::move(*ev));
  }
  return out;
}

}  // namespace tarnvex::scm::testing
