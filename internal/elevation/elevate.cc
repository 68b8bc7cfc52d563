#include "internal/elevation/elevate.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace tarnvex::vpndesktop {

const Error& ErrElevationDeclined() {
  static const Error e = errors::New("elevation declined");
  return e;
}

const Error& ErrElevationTimeout() {
  static const Error e = errors::New("elevated program still running");
  return e;
}

namespace {

int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return 255;
}

}  // namespace

Result<int> RunBounded(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return errors::Fail(errors::New("elevated program must be an absolute path"));
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return errors::Fail(errors::PathError("start", argv[0], rc));

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    return errors::Fail(errors::PathError("watch", argv[0], e));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(pidfd);
      std::thread([pid] {
        int ws = 0;
        ::waitpid(pid, &ws, 0);
      }).detach();
      return errors::Fail(errors::PathError("wait for", argv[0], e));
    }
    if (n > 0) {
      ::close(pidfd);
      int ws = 0;
      while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
      }
      return StatusOf(ws);
    }
  }
  ::close(pidfd);
  // Left running; collected when it ends so that no zombie stays behind.
  std::thread([pid] {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return errors::Fail(ErrElevationTimeout());
}

Result<int> RunElevated(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds wait) {
  std::vector<std::string> argv;
  const bool direct = ::geteuid() == 0;
  if (!direct) argv.push_back(kPkexec);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = TV_TRY(RunBounded(argv, wait));
  if (!direct && (status == 126 || status == 127)) return errors::Fail(ErrElevationDeclined());
  return status;
}

}  // namespace tarnvex::vpndesktop
