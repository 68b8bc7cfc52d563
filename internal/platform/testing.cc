#include "internal/platform/testing.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/platform/folders.h"

namespace tarnvex::platform::testing {

TestRoot::TestRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  std::string templ = base + "/tv-root-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  path_ = templ;
  ::chmod(path_.c_str(), 0755);
  if (const char* prev = std::getenv(kRootEnv)) {
    previous_ = prev;
    had_previous_ = true;
  }
  ::setenv(kRootEnv, path_.c_str(), 1);
}

TestRoot::~TestRoot() {
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p) == 0 ? 0 : 0; }, 16,
      FTW_DEPTH | FTW_PHYS);
  if (had_previous_) {
    ::setenv(kRootEnv, previous_.c_str(), 1);
  } else {
    ::unsetenv(kRootEnv);
  }
}

bool IsRoot() { return ::geteuid() == 0; }

pid_t StartAs(uid_t uid, gid_t gid, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    ::_exit(255);
  }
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

}  // namespace tarnvex::platform::testing
