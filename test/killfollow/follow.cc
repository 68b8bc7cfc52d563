// tv-kill-follow: a test program (never installed) that follows processes
// with ptrace and counts the calls that change the file system under a
// folder, killing (SIGKILL) the process that makes the K-th of them at the
// call's entry, before it has any effect.
//
//   tv-kill-follow --root DIR [--attach PID]... [--kill-at K] [--skip SUFFIX]...
//                  [--match TEXT] [--uid UID] [--log FILE] [--steps FILE] [--ready FILE]
//                  [-- PROGRAM ARGS...]
//
// --attach follows the running process PID (all its threads and every
// process below it, and everything they start later); PID's own calls are
// never counted: it stands for the system (the service manager). PROGRAM is
// started and followed the same way, and the follower ends with it (with its
// exit status, 128+signal when a signal ended it); without a PROGRAM the
// follower runs until SIGTERM or SIGINT. With --kill-at 0 (the default) it
// only counts. --skip leaves out writes to files whose names end in SUFFIX
// (logs), --match counts only calls on names that contain TEXT, --uid only
// the calls of processes whose effective user is UID, --ready
// makes FILE once everything named is followed, --log writes one line per
// counted call, --steps the number of
// counted calls when the follower ends; "killed" is appended there when the
// K-th call was reached.
//
// Counted, for a path (or an open file) under the root: open/openat/creat
// with O_CREAT, write/pwrite (and their vector forms) to regular files,
// fsync/fdatasync/syncfs, ftruncate/truncate, rename/renameat/renameat2
// (either name), link/linkat/symlink/symlinkat (the new name),
// unlink/unlinkat/rmdir, mkdir/mkdirat, chmod/fchmod/fchmodat,
// chown/fchown/fchownat/lchown, setxattr/lsetxattr/fsetxattr and
// removexattr's three forms.
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

struct Options {
  std::string root;
  std::vector<pid_t> attach;
  long kill_at = 0;
  std::vector<std::string> skip;
  std::string log, steps, ready, match;
  long uid = -1;
  std::vector<char*> program;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: tv-kill-follow --root DIR [--attach PID]... [--kill-at K] [--skip SUFFIX]... "
               "[--match TEXT] [--uid UID] [--log FILE] [--steps FILE] [--ready FILE] [-- PROGRAM ARGS...]\n");
  std::exit(2);
}

constexpr long kOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                          PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC;

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// The text of a /proc file, empty when it cannot be read: the process may
// end between the open and the read, which then fails with ESRCH (a stream
// iterator would throw that out of the follower).
std::string ReadProc(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The thread group of a thread.
pid_t TgidOf(pid_t tid) {
  const std::string status = ReadProc("/proc/" + std::to_string(tid) + "/status");
  const std::size_t at = status.find("\nTgid:");
  if (at == std::string::npos) return tid;
  return static_cast<pid_t>(std::atol(status.c_str() + at + 6));
}

// The effective user of a process; -1 when it cannot be read.
long EuidOf(pid_t pid) {
  const std::string status = ReadProc("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\nUid:");
  long real = -1, effective = -1;
  if (at == std::string::npos || std::sscanf(status.c_str() + at + 5, "%ld %ld", &real, &effective) != 2) return -1;
  return effective;
}

pid_t PpidOf(pid_t pid) {
  const std::string stat = ReadProc("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int ppid = 0;
  char state = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

std::vector<pid_t> ListNumbers(const std::string& dir) {
  std::vector<pid_t> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == 0) out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return out;
}

// A NUL-terminated string of the tracee (at most 4095 bytes).
std::string ReadString(pid_t tid, unsigned long addr) {
  std::string out;
  if (addr == 0) return out;
  while (out.size() < 4096) {
    errno = 0;
    long word = ::ptrace(PTRACE_PEEKDATA, tid, addr + out.size(), nullptr);
    if (errno != 0) break;
    const char* bytes = reinterpret_cast<const char*>(&word);
    for (std::size_t i = 0; i < sizeof word; ++i) {
      if (bytes[i] == 0) return out;
      out.push_back(bytes[i]);
    }
  }
  return out;
}

class Follower {
 public:
  explicit Follower(Options o) : o_(std::move(o)) {
    if (!o_.log.empty()) log_ = std::fopen(o_.log.c_str(), "w");
  }

  int Run() {
    for (pid_t pid : o_.attach) AttachTree(pid);
    if (!o_.ready.empty()) {
      std::ofstream ready(o_.ready);
    }
    if (!o_.program.empty()) StartProgram();
    int result = Loop();
    Summary();
    if (!o_.steps.empty()) {
      std::ofstream out(o_.steps);
      out << count_ << (killed_ ? " killed" : "") << "\n";
    }
    if (log_ != nullptr) std::fclose(log_);
    return result;
  }

 private:
  void Seize(pid_t tid) {
    if (traced_.count(tid) != 0) return;
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, kOptions) == 0) {
      traced_.insert(tid);
      ++seized_;
      // Stopped once, so that its calls are followed from here on.
      ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
      int st = 0;
      if (::waitpid(tid, &st, __WALL) == tid) Handle(tid, st);
    } else if (errno != ESRCH && refused_.insert(tid).second) {
      std::fprintf(stderr, "tv-kill-follow: cannot follow thread %d: %s\n", tid, std::strerror(errno));
    }
  }

  // What was followed, for a test that finds fewer counted calls than it
  // expected: the threads seized at the start, and per process the calls
  // stopped at and how its threads were resumed.
  void Summary() {
    std::fprintf(stderr, "tv-kill-follow: %zu threads seized at the start; %ld counted", seized_, count_);
    for (const auto& [tgid, n] : stops_) std::fprintf(stderr, "; pid %d: %ld call stops", tgid, n);
    for (const auto& [tgid, n] : continued_) std::fprintf(stderr, "; pid %d: %ld resumptions past calls", tgid, n);
    std::fprintf(stderr, "\n");
  }

  // Every thread of `pid` and of every process below it; repeated until
  // no new thread shows up (threads made in between are followed anyway
  // through the clone events of those already seized).
  void AttachTree(pid_t top) {
    spared_.insert(top);
    for (int round = 0; round < 8; ++round) {
      const std::size_t before = traced_.size();
      std::set<pid_t> tree{top};
      bool grew = true;
      std::vector<pid_t> all = ListNumbers("/proc");
      while (grew) {
        grew = false;
        for (pid_t p : all) {
          if (tree.count(p) == 0 && tree.count(PpidOf(p)) != 0) {
            tree.insert(p);
            grew = true;
          }
        }
      }
      for (pid_t p : tree) {
        for (pid_t t : ListNumbers("/proc/" + std::to_string(p) + "/task")) Seize(t);
      }
      if (traced_.size() == before) break;
    }
  }

  void StartProgram() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) std::exit(2);
    program_ = ::fork();
    if (program_ < 0) std::exit(2);
    if (program_ == 0) {
      char c;
      ::close(ready[1]);
      (void)::read(ready[0], &c, 1);
      ::execvp(o_.program[0], o_.program.data());
      std::perror("exec");
      ::_exit(127);
    }
    ::close(ready[0]);
    Seize(program_);
    ::close(ready[1]);
  }

  bool Under(const std::string& path) const {
    return path == o_.root || (path.size() > o_.root.size() && path.compare(0, o_.root.size(), o_.root) == 0 &&
                               path[o_.root.size()] == '/');
  }

  std::string FdPath(pid_t tgid, long fd) {
    return ReadLink("/proc/" + std::to_string(tgid) + "/fd/" + std::to_string(fd));
  }

  // The absolute name of `path` taken relative to `dirfd` of the process.
  std::string Resolve(pid_t tid, pid_t tgid, long dirfd, unsigned long addr) {
    std::string path = ReadString(tid, addr);
    if (!path.empty() && path[0] == '/') return path;
    std::string base = static_cast<int>(dirfd) == AT_FDCWD
                           ? ReadLink("/proc/" + std::to_string(tid) + "/cwd")
                           : FdPath(tgid, dirfd);
    if (base.empty()) return path;
    return path.empty() ? base : base + "/" + path;
  }

  bool Skipped(const std::string& path) const {
    for (const auto& s : o_.skip) {
      if (path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0) return true;
    }
    return false;
  }

  // A write-like call on an open file: counted for regular files under the
  // root, except the skipped ones.
  std::string FdTarget(pid_t tgid, long fd, bool regular_only) {
    std::string path = FdPath(tgid, fd);
    if (!Under(path)) return {};
    if (regular_only) {
      struct stat st {};
      if (::stat(("/proc/" + std::to_string(tgid) + "/fd/" + std::to_string(fd)).c_str(), &st) != 0 ||
          !S_ISREG(st.st_mode))
        return {};
    }
    return path;
  }

  // The name the call changes, or empty when it changes nothing under the
  // root (or is not one of the counted calls).
  std::string Changes(pid_t tid, pid_t tgid, const __ptrace_syscall_info& info) {
    const auto* a = info.entry.args;
    auto at = [&](long dirfd, unsigned long addr) {
      std::string p = Resolve(tid, tgid, dirfd, addr);
      return Under(p) ? p : std::string();
    };
    // Both names of a rename or link ("new <- old"), when either is under
    // the root.
    auto either = [&](std::string x, std::string y) {
      if (x.empty() || y.empty()) return x + y;
      return x + " <- " + y;
    };
    switch (info.entry.nr) {
      case SYS_open:
        return (a[1] & O_CREAT) ? at(AT_FDCWD, a[0]) : std::string();
      case SYS_creat:
        return at(AT_FDCWD, a[0]);
      case SYS_openat:
        return (a[2] & O_CREAT) ? at(static_cast<long>(a[0]), a[1]) : std::string();
      case SYS_openat2: {
        open_how how {};
        iovec local{&how, sizeof how}, remote{reinterpret_cast<void*>(a[2]), sizeof how};
        if (::process_vm_readv(tid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof how)) return {};
        return (how.flags & O_CREAT) ? at(static_cast<long>(a[0]), a[1]) : std::string();
      }
      case SYS_write:
      case SYS_pwrite64:
      case SYS_writev:
      case SYS_pwritev:
      case SYS_pwritev2:
      case SYS_ftruncate:
        return FdTarget(tgid, static_cast<long>(a[0]), true);
      case SYS_fsync:
      case SYS_fdatasync:
      case SYS_syncfs:
      case SYS_fchmod:
      case SYS_fchown:
      case SYS_fsetxattr:
      case SYS_fremovexattr:
        return FdTarget(tgid, static_cast<long>(a[0]), false);
      case SYS_truncate:
      case SYS_unlink:
      case SYS_rmdir:
      case SYS_mkdir:
      case SYS_chmod:
      case SYS_chown:
      case SYS_lchown:
      case SYS_setxattr:
      case SYS_lsetxattr:
      case SYS_removexattr:
      case SYS_lremovexattr:
        return at(AT_FDCWD, a[0]);
      case SYS_unlinkat:
      case SYS_mkdirat:
      case SYS_fchmodat:
      case SYS_fchownat:
        return at(static_cast<long>(a[0]), a[1]);
      case SYS_rename:
      case SYS_link:
        return either(at(AT_FDCWD, a[1]), at(AT_FDCWD, a[0]));
      case SYS_symlink:
        return at(AT_FDCWD, a[1]);
      case SYS_symlinkat:
        return at(static_cast<long>(a[1]), a[2]);
      case SYS_renameat:
      case SYS_renameat2:
      case SYS_linkat:
        return either(at(static_cast<long>(a[2]), a[3]), at(static_cast<long>(a[0]), a[1]));
      default:
        return {};
    }
  }

  void OnSyscall(pid_t tid) {
    auto known = tgid_.find(tid);
    ++stops_[known == tgid_.end() ? tid : known->second];
    __ptrace_syscall_info info {};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0) return;
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) return;
    // Names and open files of a thread are those of its process.
    const std::string path = Changes(tid, tid, info);
    if (path.empty() || Skipped(path)) return;
    if (!o_.match.empty() && path.find(o_.match) == std::string::npos) return;
    const pid_t tgid = TgidOf(tid);
    if (spared_.count(tgid) != 0) return;
    if (o_.uid >= 0 && EuidOf(tgid) != o_.uid) return;
    ++count_;
    if (log_ != nullptr) {
      std::fprintf(log_, "%ld pid=%d nr=%llu %s\n", count_, tgid, static_cast<unsigned long long>(info.entry.nr),
                   path.c_str());
      std::fflush(log_);
    }
    if (o_.kill_at > 0 && count_ == o_.kill_at) {
      ::kill(tgid, SIGKILL);
      killed_ = true;
    }
  }

  // Whether `tid` is a thread of a spared process, whose calls are never
  // counted. A thread's process is looked up once and kept until the
  // thread ends.
  bool Spared(pid_t tid) {
    auto it = tgid_.find(tid);
    if (it == tgid_.end()) it = tgid_.emplace(tid, TgidOf(tid)).first;
    return spared_.count(it->second) != 0;
  }

  // Resumes a stopped tracee: stopping at each syscall until the kill is
  // done, then only at events. A spared process's threads stop only at
  // events (their fork, clone and exec still bring every new process and
  // thread under the follower): none of their calls is counted, and each
  // of their calls stopped at would cost two switches to the follower.
  void Resume(pid_t tid, int sig) {
    const bool following = !killed_ && !g_stop && !Spared(tid);
    if (!following && !Spared(tid)) ++continued_[tgid_[tid]];
    ::ptrace(following ? PTRACE_SYSCALL : PTRACE_CONT, tid, nullptr, sig);
  }

  // One report of waitpid about `tid`.
  void Handle(pid_t tid, int st) {
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      traced_.erase(tid);
      tgid_.erase(tid);
      if (tid == program_) {
        program_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        program_done_ = true;
      }
      return;
    }
    if (!WIFSTOPPED(st)) return;
    traced_.insert(tid);
    const int sig = WSTOPSIG(st);
    const int event = st >> 16;
    if (sig == (SIGTRAP | 0x80)) {
      OnSyscall(tid);
      Resume(tid, 0);
    } else if (event == PTRACE_EVENT_STOP) {
      if (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
        ::ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);  // a group stop stays a stop
      } else {
        Resume(tid, 0);
      }
    } else if (event != 0) {
      if (event == PTRACE_EVENT_EXEC) {
        // A thread other than the leader that execs takes the leader's id.
        unsigned long former = 0;
        if (::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &former) == 0) tgid_.erase(static_cast<pid_t>(former));
      }
      Resume(tid, 0);  // fork, clone, exec
    } else {
      Resume(tid, sig);  // a signal on its way to the tracee
    }
  }

  int Loop() {
    program_done_ = o_.program.empty();
    while (true) {
      if (program_done_ && (!o_.program.empty() || g_stop)) break;
      int st = 0;
      pid_t tid = ::waitpid(-1, &st, __WALL);
      if (tid < 0) {
        if (errno == EINTR) continue;
        break;  // nothing left to follow
      }
      Handle(tid, st);
    }
    return program_status_;
  }

  Options o_;
  std::set<pid_t> traced_, spared_, refused_;
  std::map<pid_t, pid_t> tgid_;  // the process of each thread seen
  std::map<pid_t, long> stops_, continued_;
  std::size_t seized_ = 0;
  pid_t program_ = 0;
  int program_status_ = 0;
  bool program_done_ = false;
  long count_ = 0;
  bool killed_ = false;
  std::FILE* log_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--root") {
      char* real = ::realpath(value().c_str(), nullptr);
      if (real == nullptr) Usage();
      o.root = real;
      std::free(real);
    } else if (a == "--attach") {
      o.attach.push_back(static_cast<pid_t>(std::atol(value().c_str())));
    } else if (a == "--kill-at") {
      o.kill_at = std::atol(value().c_str());
    } else if (a == "--skip") {
      o.skip.push_back(value());
    } else if (a == "--match") {
      o.match = value();
    } else if (a == "--uid") {
      o.uid = std::atol(value().c_str());
    } else if (a == "--ready") {
      o.ready = value();
    } else if (a == "--log") {
      o.log = value();
    } else if (a == "--steps") {
      o.steps = value();
    } else {
      Usage();
    }
  }
  for (; i < argc; ++i) o.program.push_back(argv[i]);
  o.program.push_back(nullptr);
  if (o.program.size() == 1) o.program.clear();
  if (o.root.empty() || (o.attach.empty() && o.program.empty())) Usage();
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return Follower(std::move(o)).Run();
}
