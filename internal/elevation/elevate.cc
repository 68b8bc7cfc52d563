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

const Error& ErrElevationNoAgent() {
  static const Error e = errors::New("no authentication agent could be started");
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

Result<int> RunBounded(const std::vector<std::string>& argv, std::chrono::milliseconds wait, std::string* said) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return errors::Fail(errors::New("elevated program must be an absolute path"));
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return errors::Fail(errors::PathError("start", argv[0], errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  if (rc != 0) {
    ::close(err[0]);
    return errors::Fail(errors::PathError("start", argv[0], rc));
  }
  int err_in = err[0];
  std::string kept;
  // Passes what the program says on to this process's standard error;
  // false once it has nothing more to say.
  auto pass_on = [](int fd, std::string* keep) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    (void)!::write(2, buf, static_cast<std::size_t>(n));
    if (keep) {
      keep->append(buf, static_cast<std::size_t>(n));
      if (keep->size() > 8192) keep->erase(0, keep->size() - 4096);
    }
    return true;
  };
  // Left running, or gone without an answer: collected when it ends (its
  // standard error passed on until then) so that no zombie stays behind.
  auto collect_later = [pid, pass_on](int fd) {
    std::thread([pid, fd, pass_on] {
      if (fd >= 0) {
        while (pass_on(fd, nullptr)) {
        }
        ::close(fd);
      }
      int ws = 0;
      while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  };

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    collect_later(err_in);
    return errors::Fail(errors::PathError("watch", argv[0], e));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{pidfd, POLLIN, 0}, {err_in, POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(pidfd);
      collect_later(err_in);
      return errors::Fail(errors::PathError("wait for", argv[0], e));
    }
    if (p[1].revents != 0 && !pass_on(err_in, &kept)) {
      ::close(err_in);
      err_in = -1;
    }
    if (p[0].revents != 0) {
      ::close(pidfd);
      int ws = 0;
      while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
      }
      // What it said last, up to what a program it left behind still says.
      while (err_in >= 0) {
        pollfd rest{err_in, POLLIN, 0};
        if (::poll(&rest, 1, 0) <= 0) {
          // A program it left behind holds its end: passed on until it ends.
          std::thread([fd = err_in, pass_on] {
            while (pass_on(fd, nullptr)) {
            }
            ::close(fd);
          }).detach();
          break;
        }
        if (!pass_on(err_in, &kept)) {
          ::close(err_in);
          err_in = -1;
        }
      }
      if (said) *said = std::move(kept);
      return StatusOf(ws);
    }
  }
  ::close(pidfd);
  collect_later(err_in);
  return errors::Fail(ErrElevationTimeout());
}

Result<int> RunAsking(const std::string& asker, const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds wait) {
  std::vector<std::string> argv;
  if (!asker.empty()) argv.push_back(asker);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::string said;
  const int status = TV_TRY(RunBounded(argv, wait, &said));
  if (asker.empty()) return status;
  // pkexec ends with 127 when it found no authentication agent and could not
  // start its own (no terminal), and says so; with 126 when the prompt was
  // dismissed and 127 when the user was not allowed.
  if (status == 127 && said.find("authentication agent") != std::string::npos) {
    return errors::Fail(ErrElevationNoAgent());
  }
  if (status == 126 || status == 127) return errors::Fail(ErrElevationDeclined());
  return status;
}

Result<int> RunElevated(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds wait) {
  return RunAsking(::geteuid() == 0 ? std::string() : std::string(kPkexec), program, args, wait);
}

}  // namespace tarnvex::vpndesktop
