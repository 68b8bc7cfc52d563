#include "internal/scm/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "internal/keystore/keystore.h"
#include "internal/platform/accounts.h"
#include "internal/platform/fileops.h"
#include "internal/platform/folders.h"
#include "internal/platform/runnable.h"
#include "internal/platform/sid.h"
#include "internal/scm/accounts.h"
#include "internal/scm/cmdline.h"
#include "internal/scm/layout.h"
#include "internal/scm/record.h"
#include "internal/scm/table.h"
#include "internal/scm/wire.h"
#include "internal/windowsipc/pipe.h"
#include "internal/windowssecurity/path.h"

namespace tarnvex::scm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxSessions = 512;
// Sessions one ordinary account may hold at once (root is always admitted).
constexpr std::size_t kMaxSessionsPerAccount = 64;
// Controls of root waiting for the one a service has in hand.
constexpr std::size_t kMaxQueuedControls = 16;
// Messages of one service channel handled per wake-up.
constexpr int kMaxChannelBurst = 1024;
// Requests of sessions of ordinary accounts handled per wake-up.
constexpr std::size_t kMaxOrdinaryBurst = 16;
constexpr std::size_t kMaxHandlesPerSession = 4096;
constexpr std::size_t kMaxRegistrationFile = 256 * 1024;
constexpr std::size_t kMaxBlockedList = 1024 * 1024;
constexpr const char* kManagerSource = "Service Control Manager";
// What one ordinary account may write to the event log: bursts of this many
// events and bytes, refilled at a tenth of it each second.
constexpr double kEventBurst = 200;
constexpr double kEventBytesBurst = 512 * 1024;
constexpr std::size_t kMaxEventMessage = 8 * 1024;

using Fd = platform::UniqueFd;

Error SysError(std::string_view what, int errnum) {
  auto err = errors::Wrap(what, errors::FromErrno(errnum));
  auto code = errors::WinCodeForErrno(errnum);
  return code ? err.WithWinCode(code) : err;
}

std::string NowRfc3339() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  ::gmtime_r(&ts.tv_sec, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec);
}

// Registrations on disk, and the accounts that go with them.
class FileStore final : public Store {
 public:
  explicit FileStore(const Layout& layout) : layout_(layout) {}

  Result<void> Save(const Entry& entry, bool created) override {
    if (VirtualAccountService(entry.config.ServiceStartName)) {
      TV_CHECK(AccountIdsFor(entry.config.ServiceStartName, entry.name));
      TV_CHECK(SetAccountRegistered(entry.name, true));
    }
    auto res = platform::WriteFileAtomic(layout_.ServiceFile(entry.name), EncodeRegistration(entry),
                                         platform::CreateOptions{.mode = 0644});
    if (!res && created && VirtualAccountService(entry.config.ServiceStartName)) {
      (void)SetAccountRegistered(entry.name, false);
    }
    return res;
  }

  void Remove(const Entry& entry) override {
    ::unlink(layout_.ServiceFile(entry.name).c_str());
    if (VirtualAccountService(entry.config.ServiceStartName))
      (void)SetAccountRegistered(entry.name, false);
  }

 private:
  const Layout& layout_;
};

// The start and control limits count the time the service could run: a
// service that waited for a CPU (a starved machine) gets that time on top,
// up to four times the limit (platform::RunnableDeadline).
struct Waiter {
  std::uint64_t session = 0;
  platform::RunnableDeadline deadline;
};

// The control a service has in hand: at most one at a time. Interrogations
// asked for while one is in hand share its answer.
struct InFlight {
  Control code = Control::kInterrogate;
  std::vector<std::uint64_t> sessions;
  platform::RunnableDeadline deadline;
  bool timed_out = false;  // its callers were answered; the ack is still owed
};

// A control of root waiting for the one in hand.
struct Queued {
  Control code = Control::kInterrogate;
  Waiter waiter;
};

struct Proc {
  std::shared_ptr<Entry> entry;
  pid_t pid = 0;
  Fd chan;
  bool connected = false;
  bool reported_stopped = false;
  platform::RunnableDeadline start_deadline;
  std::optional<Waiter> start_waiter;
  std::optional<InFlight> inflight;
  std::deque<Queued> queued;
  int stale_acks = 0;  // acks owed for controls nobody waits on (Shutdown)
  std::optional<Clock::time_point> kill_at;
  std::uint32_t failure_code = 0;  // the exit code when it ends without reporting Stopped
};

struct Session {
  std::uint64_t id = 0;
  Fd fd;
  uid_t uid = 0;
  std::map<std::uint32_t, std::shared_ptr<Entry>> handles;
  std::uint32_t next_handle = 1;
  bool busy = false;  // a reply is pending
  bool system = false;  // root's, or a service's own account's: served first
};

// A token bucket of one account's events.
struct EventBudget {
  double events = kEventBurst;
  double bytes = kEventBytesBurst;
  Clock::time_point refilled = Clock::now();

  bool Take(std::size_t size) {
    auto now = Clock::now();
    double secs = std::chrono::duration<double>(now - refilled).count();
    refilled = now;
    events = std::min(kEventBurst, events + secs * kEventBurst / 10);
    bytes = std::min(kEventBytesBurst, bytes + secs * kEventBytesBurst / 10);
    if (events < 1 || bytes < static_cast<double>(size)) return false;
    events -= 1;
    bytes -= static_cast<double>(size);
    return true;
  }
};

class Daemon {
 public:
  explicit Daemon(const DaemonOptions& options)
      : opts_(options), layout_(options.root), store_(layout_), table_(store_) {}

  Result<void> Run() {
    TV_CHECK(Setup());
    Load();
    Boot();
    Loop();
    return {};
  }

 private:
  // ---- set-up ----
  Result<void> Setup() {
    if (::geteuid() != 0) return errors::Fail(errors::New("service manager must run as root"));
    if (opts_.root.empty() || opts_.root[0] != '/') {
      return errors::Fail(
          errors::New("service manager: the platform root must be an absolute path"));
    }
    TV_CHECK(CheckRoot());
    // The pipe namespace exists from boot on, so that services of any
    // account can serve their pipes whoever starts first.
    if (auto res = windowsipc::PreparePipeNamespace(); !res) {
      return errors::Fail(errors::Wrap("service manager", res.error()));
    }

    int lock =
        ::open((layout_.dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return errors::Fail(errors::PathError("open", layout_.dir + "/lock", errno));
    lock_ = Fd(lock);
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      return errors::Fail(errors::New("service manager: already running for this root"));
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGHUP);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
      return errors::Fail(SysError("sigprocmask", errno));
    ::signal(SIGPIPE, SIG_IGN);
    int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) return errors::Fail(SysError("signalfd", errno));
    sig_ = Fd(sfd);

    int lfd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (lfd < 0) return errors::Fail(SysError("socket", errno));
    listen_ = Fd(lfd);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (layout_.socket.size() >= sizeof addr.sun_path) {
      return errors::Fail(
          errors::Errorf("service manager: socket path {} is too long", layout_.socket));
    }
    std::memcpy(addr.sun_path, layout_.socket.c_str(), layout_.socket.size() + 1);
    ::unlink(layout_.socket.c_str());
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return errors::Fail(errors::PathError("bind", layout_.socket, errno));
    }
    // Everyone may connect; what a caller may do is decided by its uid.
    if (::chmod(layout_.socket.c_str(), 0666) != 0 || ::listen(lfd, 64) != 0) {
      return errors::Fail(errors::PathError("listen", layout_.socket, errno));
    }
    return {};
  }

  // Whatever the root holds runs as LocalSystem at boot: the root and every
  // folder above it, and the manager's own folders in it, must be root's and
  // writable by no other account. A missing folder is made here, as root.
  Result<void> CheckRoot() {
    const std::string& root = opts_.root;
    auto untrusted = [&](std::string_view path, const Error& cause) {
      return errors::Fail(errors::Errorf(
          "service manager: {} is not a trusted folder ({}); the platform root, every folder "
          "above it and the manager's folders in it must be owned by root and writable by no "
          "other account",
          path, cause.Message()));
    };
    if (!platform::IsCleanAbsolute(root)) {
      return errors::Fail(
          errors::Errorf("service manager: the platform root {} must be a clean absolute path", root));
    }
    int raw = ::open(root.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) {
      return errors::Fail(errors::Errorf(
          "service manager: platform root {} is not a directory (or is a link): {}", root,
          std::strerror(errno)));
    }
    Fd root_fd(raw);
    if (auto res = windowssecurity::TrustedSystemPath(root); !res) return untrusted(root, res.error());
    ::setenv(platform::kRootEnv, root.c_str(), 1);
    const std::string folders[] = {
        layout_.dir,
        layout_.services,
        layout_.event_log.substr(0, layout_.event_log.rfind('/')),
        platform::WindowsDir(),
    };
    for (const auto& dir : folders) {
      // Each folder on the way down is checked before anything is made in it.
      for (std::size_t pos = root.size() + 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
          return errors::Fail(errors::PathError("mkdir", part, errno));
        }
        if (auto res = windowssecurity::TrustedSystemPath(part); !res)
          return untrusted(part, res.error());
      }
    }
    // The root checked is still the root in use.
    struct stat a {}, b {};
    if (::fstat(root_fd.Get(), &a) != 0 || ::lstat(root.c_str(), &b) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino) {
      return errors::Fail(errors::Errorf("service manager: platform root {} was replaced", root));
    }
    return {};
  }

  void Load() {
    DIR* dir = ::opendir(layout_.services.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (auto* d = ::readdir(dir)) {
      std::string file = d->d_name;
      if (file.size() <= 5 || file.substr(file.size() - 5) != ".json") continue;
      names.push_back(file.substr(0, file.size() - 5));
    }
    ::closedir(dir);
    for (const auto& name : names) {
      if (!ValidateServiceName(name) || table_.Find(name)) continue;
      auto text = platform::ReadFileBounded(layout_.ServiceFile(name), kMaxRegistrationFile);
      Result<Entry> entry = text ? DecodeRegistration(name, *text) : std::unexpected(text.error());
      if (!entry) {
        LogManagerEvent(
            kEventError, 7000,
            fmt::format("registration of {} is unreadable: {}", name, entry.error().Message()));
        continue;
      }
      table_.Restore(std::move(*entry));
      table_.MaybeRemove(table_.Find(name));
    }
  }

  void Boot() {
    // Automatic services, the delayed ones after the others.
    for (bool delayed : {false, true}) {
      for (const auto& e : table_.All()) {
        if (e->config.StartType != kStartAutomatic || e->config.DelayedAutoStart != delayed)
          continue;
        if (!Table::CheckStart(*e)) continue;
        if (auto res = Spawn(e); !res) {
          LogManagerEvent(
              kEventError, 7000,
              fmt::format("The {} service failed to start due to the following error: {}", e->name,
                          res.error().Message()));
        }
      }
    }
  }

  // ---- the loop ----
  // Each wake-up serves, in this order: signals, new sessions, the sessions
  // of root and of the services' own accounts, the services' channels, and
  // then at most kMaxOrdinaryBurst sessions of other accounts (taking turns
  // from one wake-up to the next). However many sessions of ordinary
  // accounts have a request waiting, root's requests and the services'
  // reports never wait behind more than one such burst.
  void Loop() {
    enum Kind { kSignal, kListen, kSession, kChannel, kOrdinary };
    struct Slot {
      Kind kind;
      std::uint64_t key;
    };
    for (;;) {
      if (shutting_down_ && procs_.empty()) break;
      // Limits first: what passed is acted on, and the poll waits until
      // the earliest of the others.
      OnTimers();
      std::vector<pollfd> fds;
      std::vector<Slot> slots;
      fds.push_back({sig_.Get(), POLLIN, 0});
      slots.push_back({kSignal, 0});
      if (!shutting_down_) {
        fds.push_back({listen_.Get(), POLLIN, 0});
        slots.push_back({kListen, 0});
        for (const auto& [id, s] : sessions_) {
          if (s->busy || !s->system) continue;
          fds.push_back({s->fd.Get(), POLLIN, 0});
          slots.push_back({kSession, id});
        }
      }
      for (const auto& [pid, p] : procs_) {
        if (p.chan.Get() < 0) continue;
        fds.push_back({p.chan.Get(), POLLIN, 0});
        slots.push_back({kChannel, static_cast<std::uint64_t>(pid)});
      }
      if (!shutting_down_) {
        for (const auto& [id, s] : sessions_) {
          if (s->busy || s->system) continue;
          fds.push_back({s->fd.Get(), POLLIN, 0});
          slots.push_back({kOrdinary, id});
        }
      }
      int timeout = NextTimeout();
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) {
        std::fprintf(stderr, "service manager: poll: %s\n", std::strerror(errno));
        break;
      }
      std::vector<std::uint64_t> ordinary;
      for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        switch (slots[i].kind) {
          case kSignal:
            OnSignal();
            break;
          case kListen:
            OnAccept();
            break;
          case kSession:
            OnSession(slots[i].key);
            break;
          case kChannel:
            OnChannel(static_cast<pid_t>(slots[i].key));
            break;
          case kOrdinary:
            ordinary.push_back(slots[i].key);
            break;
        }
      }
      // Ordinary sessions in turn: those after the last one served first.
      if (!ordinary.empty()) {
        auto first = std::lower_bound(ordinary.begin(), ordinary.end(), next_ordinary_);
        std::rotate(ordinary.begin(), first, ordinary.end());
        if (ordinary.size() > kMaxOrdinaryBurst) ordinary.resize(kMaxOrdinaryBurst);
        for (auto id : ordinary) OnSession(id);
        next_ordinary_ = ordinary.back() + 1;
      }
    }
    ::unlink(layout_.socket.c_str());
  }

  // The poll's timeout: until the earliest limit OnTimers left pending.
  int NextTimeout() const {
    if (!next_due_) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next_due_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
  }

  // Acts on every limit that passed, and notes the earliest of those still
  // pending for the next poll. Only the limits checked here are waited on:
  // one that is waited on but never checked (a start whose process was
  // killed and has not ended yet, a queued control behind another) has
  // passed for good, and the poll would return at once, over and over,
  // until something else changed.
  void OnTimers() {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    auto now = Clock::now();
    for (auto& [pid, p] : procs_) {
      if (!p.connected && !p.reported_stopped && p.failure_code == 0) {
        if (p.start_deadline.Passed()) {
          p.failure_code = kErrServiceRequestTimeout;
          ::kill(-pid, SIGKILL);
          if (p.start_waiter) {
            ReplyError(p.start_waiter->session, WinError(kErrServiceRequestTimeout));
            p.start_waiter.reset();
          }
        } else {
          consider(p.start_deadline.Next());
        }
      }
      if (p.inflight && !p.inflight->timed_out) {
        if (p.inflight->deadline.Passed()) {
          for (auto session : p.inflight->sessions)
            ReplyError(session, WinError(kErrServiceRequestTimeout));
          p.inflight->sessions.clear();
          p.inflight->timed_out = true;
        } else {
          consider(p.inflight->deadline.Next());
        }
      }
      // Each waiting control has its own limit (it counts from when it was
      // asked for), wherever it stands in the queue.
      for (auto q = p.queued.begin(); q != p.queued.end();) {
        if (q->waiter.deadline.Passed()) {
          ReplyError(q->waiter.session, WinError(kErrServiceRequestTimeout));
          q = p.queued.erase(q);
        } else {
          consider(q->waiter.deadline.Next());
          ++q;
        }
      }
      if (p.kill_at) {
        if (now >= *p.kill_at) {
          ::kill(-pid, SIGKILL);
          p.kill_at.reset();
        } else {
          consider(*p.kill_at);
        }
      }
    }
    next_due_ = next;
  }

  void OnSignal() {
    for (;;) {
      signalfd_siginfo si{};
      ssize_t n = ::read(sig_.Get(), &si, sizeof si);
      if (n != static_cast<ssize_t>(sizeof si)) break;
      if (si.ssi_signo == SIGCHLD) {
        Reap();
      } else if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) {
        BeginShutdown();
      }
    }
  }

  void BeginShutdown() {
    if (shutting_down_) return;
    shutting_down_ = true;
    listen_.Reset();
    ::unlink(layout_.socket.c_str());
    std::vector<std::uint64_t> ids;
    for (const auto& [id, s] : sessions_) ids.push_back(id);
    for (auto id : ids) DropSession(id);
    auto deadline = Clock::now() + opts_.shutdown_timeout;
    for (auto& [pid, p] : procs_) {
      bool accepts = p.connected && !p.reported_stopped &&
                     p.entry->status.state == State::kRunning &&
                     (p.entry->status.controls_accepted & kAcceptShutdown) != 0;
      if (accepts && SendControl(p, Control::kShutdown)) {
        ++p.stale_acks;
        if (!p.kill_at || deadline < *p.kill_at) p.kill_at = deadline;
      } else if (!p.reported_stopped) {
        ::kill(-pid, SIGKILL);
      }
    }
  }

  // ---- processes ----
  void Reap() {
    for (;;) {
      // Whatever the service left behind in its process group goes with it:
      // killed while the service is not yet reaped, since its id (the
      // group's) may be given to a new process, of another group, once it is.
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid <= 0) break;
      if (procs_.count(info.si_pid) != 0) ::kill(-info.si_pid, SIGKILL);
      int status = 0;
      pid_t pid = ::waitpid(info.si_pid, &status, WNOHANG);
      if (pid <= 0) break;
      auto it = procs_.find(pid);
      if (it == procs_.end()) continue;
      Proc& p = it->second;
      Entry& e = *p.entry;
      // What the service said before it ended counts.
      ReadChannel(pid, p, true);
      if (!p.reported_stopped) {
        e.status.win32_exit_code = p.failure_code ? p.failure_code : kErrProcessAborted;
        e.status.service_specific_exit_code = 0;
      }
      e.status.state = State::kStopped;
      e.status.controls_accepted = 0;
      e.status.check_point = 0;
      e.status.wait_hint = 0;
      e.status.process_id = 0;
      if (p.start_waiter) {
        ReplyError(
            p.start_waiter->session,
            WinError(e.status.win32_exit_code ? e.status.win32_exit_code : kErrProcessAborted));
      }
      AnswerControls(p, e.status);
      if (!p.reported_stopped && !shutting_down_ && p.failure_code == 0) {
        LogManagerEvent(kEventError, 7034,
                        fmt::format("The {} service terminated unexpectedly.", e.name));
      }
      auto entry = p.entry;
      procs_.erase(it);
      table_.MaybeRemove(entry);
    }
  }

  // The SHA-256 of an open file, as lowercase hex.
  static Result<std::string> DigestFd(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
      return errors::Fail(errors::New("sha256 unavailable"));
    }
    char buf[65536];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(SysError("read executable", errno));
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
      off += n;
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
  }

  // True when the executable's digest is on the blocked list.
  Result<bool> Blocked(int exe) {
    auto list = platform::ReadFileBounded(layout_.blocked, kMaxBlockedList);
    if (!list) return false;
    std::set<std::string> digests;
    std::size_t pos = 0;
    while (pos < list->size()) {
      auto end = list->find('\n', pos);
      if (end == std::string::npos) end = list->size();
      std::string line = list->substr(pos, end - pos);
      pos = end + 1;
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
        line.pop_back();
      for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line.size() == 64) digests.insert(line);
    }
    if (digests.empty()) return false;
    auto digest = TV_TRY(DigestFd(exe));
    return digests.count(digest) != 0;
  }

  Result<void> Spawn(const std::shared_ptr<Entry>& e) {
    auto split = SplitCommandLine(e->config.BinaryPathName);
    if (!split || split->empty() || (*split)[0].empty() || (*split)[0][0] != '/') {
      return errors::Fail(WinError(kErrFileNotFound));
    }
    const auto& args = *split;
    auto ids = AccountIdsFor(e->config.ServiceStartName, e->name);
    if (!ids) return errors::Fail(WinError(kErrServiceLogonFailed));
    // A service account has no home: its credential vault is made here, by
    // root, so that no other account can make it first.
    if (VirtualAccountService(e->config.ServiceStartName)) {
      if (auto res = keystore::PlatformStore::PrepareAccountVault(ids->uid, ids->gid); !res) {
        LogManagerEvent(kEventWarning, 7000,
                        fmt::format("The credential vault of the {} service could not be prepared: {}",
                                    e->name, res.error().Message()));
      }
    }

    // Its pipes are served from a folder root makes for it, so that no
    // other account can take their names first.
    if (auto res = windowsipc::PreparePipeFolder(ids->uid); !res) {
      LogManagerEvent(kEventWarning, 7000,
                      fmt::format("The pipe folder of the {} service could not be prepared: {}", e->name,
                                  res.error().Message()));
    }

    int exe = ::open(args[0].c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (exe < 0) {
      auto code = errors::WinCodeForErrno(errno);
      return errors::Fail(WinError(code ? code : kErrFileNotFound));
    }
    Fd exe_fd(exe);
    struct stat st {};
    if (::fstat(exe, &st) != 0 || !S_ISREG(st.st_mode))
      return errors::Fail(WinError(kErrBadExeFormat));
    // A script is run by its interpreter, which opens it again as
    // /dev/fd/4: that descriptor must then survive the exec.
    char magic[2] = {};
    bool script = ::pread(exe, magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!';
    auto blocked = Blocked(exe);
    if (!blocked) return errors::Fail(blocked.error());
    if (*blocked) return errors::Fail(WinError(kErrVirusInfected));

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      return errors::Fail(SysError("socketpair", errno));
    }
    Fd mine(pair[0]), theirs(pair[1]);
    // The manager's end never blocks: a service that stops reading cannot
    // stall the loop.
    if (::fcntl(mine.Get(), F_SETFL, O_NONBLOCK) != 0) return errors::Fail(SysError("fcntl", errno));
    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) return errors::Fail(SysError("pipe", errno));
    Fd err_read(errpipe[0]), err_write(errpipe[1]);

    std::vector<std::string> env_store = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG=C.UTF-8",
        fmt::format("{}={}", platform::kRootEnv, opts_.root),
        fmt::format("TVX_SCM_SERVICE={}", e->name),
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env_store.push_back(fmt::format("{}={}", name, v));
    }
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& v : env_store) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) return errors::Fail(SysError("fork", errno));
    if (pid == 0) {
      ExecChild(theirs.Get(), exe, script, err_write.Get(), *ids, argv.data(), envp.data());
    }
    theirs.Reset();
    err_write.Reset();
    int child_errno = 0;
    ssize_t got;
    do {
      got = ::read(err_read.Get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
      // The exec failed: the child is gone at once.
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      auto code = errors::WinCodeForErrno(child_errno);
      if (child_errno == ENOEXEC) code = kErrBadExeFormat;
      return errors::Fail(WinError(code ? code : kErrServiceLogonFailed));
    }

    Proc p;
    p.entry = e;
    p.pid = pid;
    p.chan = std::move(mine);
    p.start_deadline = platform::RunnableDeadline(opts_.start_timeout, pid);
    e->status = Status{};
    e->status.state = State::kStartPending;
    e->status.process_id = static_cast<std::uint32_t>(pid);
    procs_.emplace(pid, std::move(p));
    return {};
  }

  // In the child: the control channel as descriptor 3, nothing else open but
  // the standard descriptors on /dev/null, the account's ids, then exec.
  [[noreturn]] static void ExecChild(int chan, int exe, bool script, int errfd, AccountIds ids,
                                     char** argv, char** envp) {
    auto fail = [&](int e) {
      ssize_t w = ::write(errfd, &e, sizeof e);
      (void)w;
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::setsid() < 0) fail(errno);
    int c = ::fcntl(chan, F_DUPFD, 10);
    int x = ::fcntl(exe, F_DUPFD_CLOEXEC, 10);
    int ef = ::fcntl(errfd, F_DUPFD_CLOEXEC, 10);
    if (c < 0 || x < 0 || ef < 0) fail(errno);
    errfd = ef;
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(errno);
    if (::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) fail(errno);
    if (::dup2(c, 3) < 0 || ::dup2(x, 4) < 0 || ::dup2(ef, 5) < 0) fail(errno);
    errfd = 5;
    ::fcntl(4, F_SETFD, script ? 0 : FD_CLOEXEC);
    ::fcntl(5, F_SETFD, FD_CLOEXEC);
    ::close_range(6, ~0U, 0);
    if (::setgroups(0, nullptr) != 0) fail(errno);
    if (::setresgid(ids.gid, ids.gid, ids.gid) != 0) fail(errno);
    if (::setresuid(ids.uid, ids.uid, ids.uid) != 0) fail(errno);
    if (::chdir("/") != 0) fail(errno);
    ::umask(022);
    ::fexecve(4, argv, envp);
    fail(errno);
    ::_exit(127);
  }

  // Hands a control to the service; false when its channel cannot take it
  // now (the channel never blocks the loop).
  bool SendControl(Proc& p, Control c) {
    if (p.chan.Get() < 0) return false;
    wire::Writer w;
    w.U8(static_cast<std::uint8_t>(wire::Chan::kControl)).U32(static_cast<std::uint32_t>(c));
    return static_cast<bool>(wire::Send(p.chan.Get(), w.Bytes()));
  }

  // Hands `code` to the service as the control in hand, or answers `session`
  // at once when the service cannot take it.
  void BeginControl(Proc& p, Control code, std::uint64_t session) {
    if (!p.connected || !SendControl(p, code)) {
      return ReplyError(session, WinError(kErrServiceCannotAcceptCtrl));
    }
    p.inflight = InFlight{code, {session}, platform::RunnableDeadline(opts_.control_timeout, p.pid), false};
  }

  // After an ack: the next queued control that still applies goes out.
  void SendQueued(Proc& p) {
    while (!p.inflight && !p.queued.empty()) {
      Queued q = p.queued.front();
      p.queued.pop_front();
      if (auto res = Table::CheckControl(*p.entry, static_cast<std::uint32_t>(q.code), true); !res) {
        ReplyError(q.waiter.session, res.error());
        continue;
      }
      BeginControl(p, q.code, q.waiter.session);
    }
  }

  void OnChannel(pid_t pid) {
    auto it = procs_.find(pid);
    if (it == procs_.end()) return;
    ReadChannel(pid, it->second, false);
  }

  // Answers every caller waiting on a control of the service with `status`.
  void AnswerControls(Proc& p, const Status& status) {
    if (p.inflight) {
      for (auto session : p.inflight->sessions) ReplyStatus(session, status);
      p.inflight.reset();
    }
    for (const auto& q : p.queued) ReplyStatus(q.waiter.session, status);
    p.queued.clear();
  }

  // Handles the messages queued on a service's channel, without waiting:
  // every one (`all`, when the process is gone) or a bounded burst, so that
  // one service cannot hold the loop.
  void ReadChannel(pid_t pid, Proc& p, bool all) {
    std::string buf;
    for (int i = 0; p.chan.Get() >= 0 && (all || i < kMaxChannelBurst); ++i) {
      buf.assign(wire::kMaxMessage + 1, '\0');
      ssize_t n = ::recv(p.chan.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        // The service closed its channel; its exit follows.
        p.chan.Reset();
        p.connected = false;
        AnswerControls(p, p.entry->status);
        return;
      }
      if (static_cast<std::size_t>(n) <= wire::kMaxMessage) {
        buf.resize(static_cast<std::size_t>(n));
        OnChannelMessage(pid, p, buf);
      }
    }
  }

  void OnChannelMessage(pid_t pid, Proc& p, std::string_view msg) {
    wire::Reader r(msg);
    auto type = r.U8();
    if (!type) return;
    switch (static_cast<wire::Chan>(*type)) {
      case wire::Chan::kHello: {
        if (p.connected || p.failure_code != 0) return;
        p.connected = true;
        wire::Writer w;
        w.U8(static_cast<std::uint8_t>(wire::Chan::kWelcome));
        (void)wire::Send(p.chan.Get(), w.Bytes());
        if (p.start_waiter) {
          ReplyOk(p.start_waiter->session, {});
          p.start_waiter.reset();
        }
        break;
      }
      case wire::Chan::kStatus: {
        auto s = r.Stat();
        if (!s || !p.connected || p.reported_stopped) return;
        Status next = *s;
        next.service_type = kServiceWin32OwnProcess;
        next.process_id = static_cast<std::uint32_t>(pid);
        if (next.state == State::kStopped) {
          // Stopped once the process is gone; until then it is stopping.
          p.reported_stopped = true;
          next.state = State::kStopPending;
          next.controls_accepted = 0;
          auto linger = Clock::now() + opts_.linger;
          if (!p.kill_at || linger < *p.kill_at) p.kill_at = linger;
        } else {
          next.win32_exit_code = 0;
          next.service_specific_exit_code = 0;
        }
        p.entry->status = next;
        break;
      }
      case wire::Chan::kAck: {
        if (p.inflight) {
          for (auto session : p.inflight->sessions) ReplyStatus(session, p.entry->status);
          p.inflight.reset();
          SendQueued(p);
        } else if (p.stale_acks > 0) {
          --p.stale_acks;
        }
        break;
      }
      default:
        break;
    }
  }

  // ---- sessions ----
  void OnAccept() {
    for (;;) {
      int fd = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      Fd conn(fd);
      struct ucred cred {};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
      if (cred.uid != 0 && !Admit(cred.uid)) continue;
      auto s = std::make_unique<Session>();
      s->id = ++last_session_;
      s->fd = std::move(conn);
      s->uid = cred.uid;
      s->system = SystemAccount(cred.uid);
      sessions_.emplace(s->id, std::move(s));
    }
  }

  // Whether another session of an ordinary account fits: at most
  // kMaxSessionsPerAccount of its own and kMaxSessions of all ordinary
  // accounts together. Sessions whose callers hung up go first.
  bool Admit(uid_t uid) {
    auto count = [&](bool all) {
      std::size_t n = 0;
      for (const auto& [id, s] : sessions_) {
        if (s->uid != 0 && (all || s->uid == uid)) ++n;
      }
      return n;
    };
    if (count(false) < kMaxSessionsPerAccount && count(true) < kMaxSessions) return true;
    DropHungUp();
    return count(false) < kMaxSessionsPerAccount && count(true) < kMaxSessions;
  }

  void DropHungUp() {
    std::vector<std::uint64_t> gone;
    for (const auto& [id, s] : sessions_) {
      pollfd p{s->fd.Get(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) {
        gone.push_back(id);
      }
    }
    for (auto id : gone) DropSession(id);
  }

  void DropSession(std::uint64_t id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    auto handles = std::move(it->second->handles);
    sessions_.erase(it);
    for (auto& [h, e] : handles) table_.Close(e);
  }

  void OnSession(std::uint64_t id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    auto msg = wire::Receive(it->second->fd.Get());
    if (!msg) {
      if (msg.error().Errno() == EAGAIN) return;
      DropSession(id);
      return;
    }
    if (msg->empty()) {
      DropSession(id);
      return;
    }
    Handle(*it->second, *msg);
  }

  void Send(std::uint64_t session, std::uint32_t code, std::string_view message,
            std::string_view payload) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    it->second->busy = false;
    wire::Writer w;
    w.U32(code).Str(message);
    std::string out = w.Bytes();
    out.append(payload);
    if (!wire::Send(it->second->fd.Get(), out)) DropSession(session);
  }
  void ReplyOk(std::uint64_t session, std::string_view payload) { Send(session, 0, {}, payload); }
  void ReplyError(std::uint64_t session, const Error& err) {
    auto code = err.WinCode();
    Send(session, code ? code : kErrInvalidParameter, wire::Truncated(err.Message()), {});
  }
  void ReplyStatus(std::uint64_t session, const Status& s) {
    wire::Writer w;
    w.Stat(s);
    ReplyOk(session, w.Bytes());
  }

  void Handle(Session& s, std::string_view msg) {
    wire::Reader r(msg);
    auto op = r.U8();
    if (!op) return ReplyError(s.id, wire::Malformed().WithWinCode(kErrInvalidParameter));
    bool root = s.uid == 0;
    auto denied = [&] { ReplyError(s.id, WinError(kErrAccessDenied)); };
    auto handle = [&]() -> std::shared_ptr<Entry> {
      auto h = r.U32();
      if (!h) return nullptr;
      auto hit = s.handles.find(*h);
      return hit == s.handles.end() ? nullptr : hit->second;
    };
    auto bad_handle = [&] { ReplyError(s.id, WinError(kErrInvalidHandle)); };
    auto open_handle = [&](const std::shared_ptr<Entry>& e) {
      std::uint32_t h = s.next_handle++;
      s.handles[h] = e;
      wire::Writer w;
      w.U32(h);
      ReplyOk(s.id, w.Bytes());
    };

    switch (static_cast<wire::Op>(*op)) {
      case wire::Op::kOpen: {
        auto name = r.Str();
        if (!name) break;
        if (s.handles.size() >= kMaxHandlesPerSession)
          return ReplyError(s.id, WinError(kErrNotEnoughMemory));
        auto e = table_.Open(*name);
        if (!e) return ReplyError(s.id, e.error());
        return open_handle(*e);
      }
      case wire::Op::kCreate: {
        auto name = r.Str();
        auto cfg = r.Cfg();
        if (!name || !cfg) break;
        if (!root) return denied();
        if (s.handles.size() >= kMaxHandlesPerSession)
          return ReplyError(s.id, WinError(kErrNotEnoughMemory));
        auto e = table_.Create(*name, *cfg);
        if (!e) return ReplyError(s.id, e.error());
        return open_handle(*e);
      }
      case wire::Op::kQueryConfig: {
        auto e = handle();
        if (!e) return bad_handle();
        wire::Writer w;
        w.Cfg(QueryView(*e));
        return ReplyOk(s.id, w.Bytes());
      }
      case wire::Op::kChangeConfig: {
        auto e = handle();
        auto cfg = r.Cfg();
        if (!cfg) break;
        if (!e) return bad_handle();
        if (!root) return denied();
        if (auto res = table_.Change(e, *cfg); !res) return ReplyError(s.id, res.error());
        return ReplyOk(s.id, {});
      }
      case wire::Op::kStart: {
        auto e = handle();
        if (!e) return bad_handle();
        if (!root) return denied();
        if (auto res = Table::CheckStart(*e); !res) return ReplyError(s.id, res.error());
        if (auto res = Spawn(e); !res) return ReplyError(s.id, res.error());
        Proc& p = procs_.at(static_cast<pid_t>(e->status.process_id));
        p.start_waiter = Waiter{s.id, p.start_deadline};
        s.busy = true;
        return;
      }
      case wire::Op::kControl: {
        auto e = handle();
        auto code = r.U32();
        if (!code) break;
        if (!e) return bad_handle();
        if (auto res = Table::CheckControl(*e, *code, root); !res)
          return ReplyError(s.id, res.error());
        auto pit = procs_.find(static_cast<pid_t>(e->status.process_id));
        if (pit == procs_.end() || !pit->second.connected) {
          return ReplyError(s.id, WinError(kErrServiceCannotAcceptCtrl));
        }
        Proc& p = pit->second;
        auto control = static_cast<Control>(*code);
        s.busy = true;
        if (!p.inflight) return BeginControl(p, control, s.id);
        // One control at a time: an interrogation joins the one in hand,
        // root's controls wait their turn, anything else is refused now.
        if (control == Control::kInterrogate && p.inflight->code == Control::kInterrogate &&
            !p.inflight->timed_out) {
          p.inflight->sessions.push_back(s.id);
          return;
        }
        if (root && p.queued.size() < kMaxQueuedControls) {
          p.queued.push_back(
              Queued{control, Waiter{s.id, platform::RunnableDeadline(opts_.control_timeout, p.pid)}});
          return;
        }
        return ReplyError(s.id, WinError(kErrServiceCannotAcceptCtrl));
      }
      case wire::Op::kQueryStatus: {
        auto e = handle();
        if (!e) return bad_handle();
        return ReplyStatus(s.id, e->status);
      }
      case wire::Op::kDelete: {
        auto e = handle();
        if (!e) return bad_handle();
        if (!root) return denied();
        if (auto res = table_.Delete(e); !res) return ReplyError(s.id, res.error());
        // Handles of ordinary accounts do not keep a deleted service: they
        // are closed now (their next use is an invalid handle).
        for (auto& [id, other] : sessions_) {
          if (other->uid == 0) continue;
          for (auto hit = other->handles.begin(); hit != other->handles.end();) {
            if (hit->second == e) {
              hit = other->handles.erase(hit);
              table_.Close(e);
            } else {
              ++hit;
            }
          }
        }
        return ReplyOk(s.id, {});
      }
      case wire::Op::kClose: {
        auto h = r.U32();
        if (!h) break;
        auto hit = s.handles.find(*h);
        if (hit == s.handles.end()) return bad_handle();
        auto e = hit->second;
        s.handles.erase(hit);
        table_.Close(e);
        return ReplyOk(s.id, {});
      }
      case wire::Op::kLookupAccount: {
        auto name = r.Str();
        if (!name) break;
        auto sid = LookupAccount(*name);
        if (!sid) return ReplyError(s.id, sid.error());
        wire::Writer w;
        w.Str(*sid);
        return ReplyOk(s.id, w.Bytes());
      }
      case wire::Op::kLookupSid: {
        auto sid = r.Str();
        if (!sid) break;
        auto name = LookupAccountSid(*sid);
        if (!name) return ReplyError(s.id, name.error());
        // A virtual account names nothing once its service is gone.
        if (auto svc = VirtualAccountService(*name); svc && !table_.Find(*svc)) {
          return ReplyError(s.id, WinError(kErrNoneMapped));
        }
        wire::Writer w;
        w.Str(*name);
        return ReplyOk(s.id, w.Bytes());
      }
      case wire::Op::kReportEvent: {
        auto source = r.Str();
        auto type = r.U16();
        auto id = r.U32();
        auto message = r.Str();
        if (!source || !type || !id || !message) break;
        if (source->empty() || source->size() > 256)
          return ReplyError(s.id, WinError(kErrInvalidParameter));
        if (!root) {
          // The manager's own name is the manager's; each ordinary account
          // gets a bounded share of the log its events go to.
          if (NameKey(*source) == NameKey(kManagerSource)) return denied();
          if (message->size() > kMaxEventMessage) return ReplyError(s.id, WinError(kErrInvalidParameter));
          if (!budgets_[s.uid].Take(source->size() + message->size()))
            return ReplyError(s.id, WinError(kErrLogFileFull));
        }
        Event ev{NowRfc3339(), *source, *type, *id, *message, SidOfUid(s.uid)};
        const std::string& log = SystemAccount(s.uid) ? layout_.event_log : layout_.user_event_log;
        if (auto res = AppendEvent(log, ev); !res) return ReplyError(s.id, res.error());
        return ReplyOk(s.id, {});
      }
      default:
        break;
    }
    ReplyError(s.id, wire::Malformed().WithWinCode(kErrInvalidParameter));
  }

  // "NT SERVICE\<name>" resolves while the manager holds the service.
  Result<std::string> LookupAccount(std::string_view name) {
    if (auto svc = VirtualAccountService(name)) {
      if (!table_.Find(*svc)) return errors::Fail(WinError(kErrNoneMapped));
      return VirtualAccountSid(*svc);
    }
    return LookupAccountName(name);
  }

  // Root and the services' own accounts: their events go to the system's
  // log, those of every other account to a file of their own.
  static bool SystemAccount(uid_t uid) {
    if (uid == 0) return true;
    if (uid < platform::kVirtualAccountFirstId || uid > platform::kVirtualAccountLastId) return false;
    auto sid = platform::SidForUid(uid);
    if (!sid) return false;
    auto account = platform::FindVirtualAccount(*sid);
    return account && account->has_value() && (*account)->uid == uid;
  }

  // Appends one line to the event log file `path`. Past its size limit the
  // file becomes "<name>.1.jsonl" (replacing the previous one) and a new one
  // begins.
  Result<void> AppendEvent(const std::string& path, const Event& ev) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
    Fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size >= opts_.event_log_limit) {
      const std::string old = path.substr(0, path.size() - 6) + ".1.jsonl";
      if (::rename(path.c_str(), old.c_str()) == 0) {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
        guard.Reset(fd);
      }
    }
    std::string line = EncodeEvent(ev);
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
      return errors::Fail(errors::PathError("write", path, n < 0 ? errno : EIO));
    }
    return {};
  }

  void LogManagerEvent(std::uint16_t type, std::uint32_t id, std::string message) {
    (void)AppendEvent(layout_.event_log, Event{NowRfc3339(), kManagerSource, type, id, std::move(message),
                            std::string(kLocalSystemSid)});
  }

  DaemonOptions opts_;
  Layout layout_;
  FileStore store_;
  Table table_;
  Fd lock_, sig_, listen_;
  std::map<std::uint64_t, std::unique_ptr<Session>> sessions_;
  std::uint64_t last_session_ = 0;
  std::optional<Clock::time_point> next_due_;  // the earliest pending limit (OnTimers)
  std::uint64_t next_ordinary_ = 0;  // where the next turn of ordinary sessions begins
  std::map<pid_t, Proc> procs_;
  std::map<uid_t, EventBudget> budgets_;
  bool shutting_down_ = false;
};

}  // namespace

Result<void> RunDaemon(const DaemonOptions& options) {
  Daemon daemon(options);
  return daemon.Run();
}

}  // namespace tarnvex::scm
