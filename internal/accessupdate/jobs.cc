#include "internal/accessupdate/jobs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "internal/platform/fileops.h"
#include "internal/platform/folders.h"
#include "internal/platform/security.h"
#include "internal/platform/sid.h"
#include "internal/release/release.h"
#include "internal/windowssecurity/acl.h"
#include "internal/windowssecurity/process.h"

extern char** environ;

namespace tarnvex::accessupdate {
namespace {

namespace fs = std::filesystem;

constexpr auto kHelperPoll = std::chrono::milliseconds(150);
constexpr auto kHelperWait = std::chrono::seconds(90);

template <class T>
Result<void> DecodeRecord(std::string_view data, T& out) {
  codec::JSONReader r(data);
  TV_CHECK(codec::ReadJSON(r, out));
  if (!r.AtEnd()) return errors::Fail(errors::New("trailing update metadata"));
  return {};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

ElevationStart& elevationStart() {
  static ElevationStart start;
  return start;
}

// A sealed copy in memory of what `in` reads, which must be the channel's
// artifact: nobody can change it afterwards.
// With a deadline, what has not arrived by then fails with ETIMEDOUT.
Result<platform::UniqueFd> SealedCopyOf(
    int in, const std::string& name, const Channel& channel,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  platform::UniqueFd out(::memfd_create(fs::path(name).filename().c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!out.Valid()) return errors::Fail(errors::PathError("copy", name, errno));
  // One byte past the channel's size is enough to tell a changed file.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::max<std::int64_t>(channel.size, 0)) + 1;
  std::vector<char> buf(1 << 16);
  for (std::uint64_t copied = 0; copied < limit;) {
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      pollfd p{in, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return errors::Fail(errors::PathError("read", name, errno));
      if (ready == 0) return errors::Fail(errors::PathError("read", name, ETIMEDOUT));
    }
    const ssize_t n = ::read(in, buf.data(), std::min<std::uint64_t>(buf.size(), limit - copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::PathError("read", name, errno));
    if (n == 0) break;
    TV_CHECK(platform::WriteAll(out.Get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), name));
    copied += static_cast<std::uint64_t>(n);
  }
  if (::fchmod(out.Get(), 0700) != 0 ||
      ::fcntl(out.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return errors::Fail(errors::PathError("seal", name, errno));
  }
  struct stat st {};
  if (::fstat(out.Get(), &st) != 0) return errors::Fail(errors::PathError("stat", name, errno));
  if (st.st_size != channel.size) return errors::Fail(errors::New("update file changed"));
  const std::string digest = TV_TRY(release::Digest("/proc/self/fd/" + std::to_string(out.Get())));
  if (digest != channel.sha256) return errors::Fail(errors::New("update artifact changed"));
  return out;
}

Result<platform::UniqueFd> SealedCopy(const std::string& path, const Channel& channel) {
  const platform::UniqueFd in = TV_TRY(platform::OpenNoFollow(path));
  return SealedCopyOf(in.Get(), path, channel);
}

}  // namespace

Result<std::string> RootDir() {
  const std::string config = TV_TRY(platform::UserConfigDir());
  return config + "/SolvenorVPN/updates";
}

Result<void> Secure(const std::string& path, bool directory) {
  const std::string user = TV_TRY(windowssecurity::CurrentUserSID());
  const std::string inherit = directory ? "OICI" : "";
  return windowssecurity::setWindowsACL(path, "D:P(A;" + inherit + ";FA;;;SY)(A;" + inherit + ";FA;;;" + user + ")");
}

Result<void> Private(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", path, errno));
  if (S_ISLNK(st.st_mode)) return errors::Fail(errors::New("update stage is a link"));
  const platform::Sid user = TV_TRY(platform::ParseSid(TV_TRY(windowssecurity::CurrentUserSID())));
  const platform::Sid system = *platform::ParseSid(platform::kLocalSystemSid);
  const platform::SecurityDescriptor sd = TV_TRY(platform::ReadSecurity(path));
  if (!sd.has_dacl) return errors::Fail(errors::New("missing private update ACL"));
  // What a private folder passes on to its contents reads back as an entry
  // for the creator of each new file: only the user or LocalSystem can
  // create files there.
  const platform::Sid creator = *platform::ParseSid("S-1-3-0");
  for (const platform::Ace& ace : sd.dacl) {
    if (ace.type == platform::AceType::kDeny) continue;
    if ((ace.flags & platform::kInheritOnly) && ace.sid == creator) continue;
    if (ace.type != platform::AceType::kAllow) return errors::Fail(errors::New("unknown update ACL"));
    if (ace.sid != user && ace.sid != system) return errors::Fail(errors::New("broad update ACL"));
  }
  return {};
}

Result<void> replaceRecord(const std::string& from, const std::string& to) {
  return platform::MoveReplace(from, to);
}

Result<void> writeJSONText(const std::string& path, std::string_view json) {
  const std::string dir = fs::path(path).parent_path().string();
  std::string temp = dir + "/.record-XXXXXX";
  const int raw = ::mkstemp(temp.data());
  if (raw < 0) return errors::Fail(errors::PathError("open", temp, errno));
  platform::UniqueFd fd(raw);
  auto done = [&]() -> Result<void> {
    TV_CHECK(Secure(temp, false));
    TV_CHECK(platform::WriteAll(fd.Get(), std::string(json) + "\n", temp));
    if (::fsync(fd.Get()) != 0) return errors::Fail(errors::PathError("sync", temp, errno));
    if (::close(fd.Release()) != 0) return errors::Fail(errors::PathError("close", temp, errno));
    return replaceRecord(temp, path);
  }();
  if (!done) ::unlink(temp.c_str());
  return done;
}

Result<void> WriteMarker(const std::string& path, std::string_view text) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return errors::Fail(errors::PathError("open", path, errno));
  TV_CHECK(platform::WriteAll(fd.Get(), text, path));
  if (::close(fd.Release()) != 0) return errors::Fail(errors::PathError("close", path, errno));
  return {};
}

Result<std::string> MakeJob() {
  const std::string root = TV_TRY(RootDir());
  TV_CHECK(platform::MkdirAll(root, 0700));
  TV_CHECK(Secure(root, true));
  std::string dir = root + "/job-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return errors::Fail(errors::PathError("mkdir", dir, errno));
  TV_CHECK(Secure(dir, true));
  return dir;
}

Result<void> ValidateJob(const std::string& dir) {
  const Error invalid = errors::New("invalid update job");
  auto root = RootDir();
  if (!root) return errors::Fail(invalid);
  const fs::path p(dir);
  if (p.parent_path().string() != *root || !p.filename().string().starts_with("job-") ||
      platform::CleanPath(dir) != dir) {
    return errors::Fail(invalid);
  }
  TV_CHECK(Private(*root));
  TV_CHECK(Private(dir));
  return {};
}

Result<std::pair<Job, Channel>> ReadJob(const std::string& dir) {
  TV_CHECK(ValidateJob(dir));
  TV_CHECK(Private(dir + "/job.json"));
  TV_CHECK(Private(dir + "/channel.json"));
  auto data = platform::ReadFileBounded(dir + "/job.json", kMaxJobRecord);
  if (!data) {
    if (data.error().Errno() == EFBIG) return errors::Fail(errors::New("oversized update job"));
    return errors::Fail(data.error());
  }
  Job job;
  TV_CHECK(DecodeRecord(*data, job));
  if (job.pid <= 1 || job.minimum == 0) return errors::Fail(errors::New("invalid update process"));
  const std::string doc = TV_TRY(platform::ReadFileBounded(dir + "/channel.json", kMaxEnvelope));
  Channel channel = TV_TRY(Verify(doc, "windows", "amd64", std::max(job.minimum, Sequence())));
  TV_CHECK(VerifyArtifact(dir + "/" + ArtifactName(channel), channel));
  return std::make_pair(std::move(job), std::move(channel));
}

Result<Transaction> CurrentTransaction(const std::string& dir) {
  TV_CHECK(ValidateJob(dir));
  const std::string data = TV_TRY(platform::ReadFileBounded(dir + "/transaction.json", kMaxJobRecord));
  Transaction t;
  TV_CHECK(DecodeRecord(data, t));
  return t;
}

std::string ResultState(const std::string& dir) {
  auto t = CurrentTransaction(dir);
  return t ? t->state : std::string();
}

std::string HelperFailure(const std::string& dir) {
  if (!ValidateJob(dir) || !Private(dir + "/result.json")) return {};
  auto data = platform::ReadFileBounded(dir + "/result.json", kMaxJobRecord);
  HelperResult r;
  if (!data || !DecodeRecord(*data, r) || r.state != "error") return {};
  return r.error;
}

bool alive(std::int64_t pid) {
  // No process has such a number.
  if (pid > std::numeric_limits<pid_t>::max()) return false;
  if (pid <= 0) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno != ESRCH;
  // An ended process that nobody has reaped yet has its exit status ready.
  auto stat = platform::ReadFileBounded("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return true;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  const char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

std::string InstallFolder() { return platform::ProgramFiles() + "/Solvenor Secure Connect"; }

std::string InstallExecutable() { return InstallFolder() + "/SolvenorVPN.exe"; }

Result<std::string> AppTarget(const std::string& exe) {
  if (exe != InstallExecutable()) return errors::Fail(errors::New("请先使用客户端安装向导，再安装在线更新"));
  return fs::path(exe).parent_path().string();
}

Result<void> validateInstall(const std::string&, const Job& job, const Channel&) {
  if (job.target != InstallFolder()) return errors::Fail(errors::New("unexpected Windows installation"));
  return {};
}

std::vector<std::string> ElevationAsker() {
  if (::geteuid() == 0) return {};
  return {"/usr/bin/pkexec", "--disable-internal-agent"};
}

namespace {

// The last line of `text` that tells an error ("Error ..."), else its last
// line that is not empty; at most 300 bytes of it.
std::string LastLine(std::string_view text) {
  std::string_view last, error;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    last = line;
    if (line.starts_with("Error ")) error = line;
  }
  return std::string((error.empty() ? last : error).substr(0, 300));
}

// Why an elevation whose runner never reported the setup program started
// failed, from the asking program's exit status and what it said.
Error NotStarted(int wstatus, std::string_view said, bool asked) {
  std::string cause;
  if (WIFSIGNALED(wstatus)) {
    cause = fmt::format("the elevation ended by signal {} before the setup program started", WTERMSIG(wstatus));
  } else {
    const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 255;
    if (asked && status == 127 && said.find("authentication agent") != std::string_view::npos) {
      cause = "no authentication agent could be started; the administrator confirmation was not shown";
    } else if (asked && status == 126) {
      cause = "elevation declined";
    } else if (asked && status == 127) {
      cause = "elevation refused";
    } else {
      cause = fmt::format("the elevation ended with exit status {} before the setup program started", status);
    }
  }
  if (const std::string line = LastLine(said); !line.empty()) cause += " (" + line + ")";
  return errors::Errorf("客户端安装授权未完成，客户端未更改: {}", cause);
}

}  // namespace

Result<void> StartElevated(int program_fd, const std::string& cwd, const std::vector<std::string>& asker,
                           const std::string& runner) {
  std::vector<std::string> argv = asker;
  for (const std::string& a : {runner, std::string(kSetupFlag), cwd}) argv.push_back(a);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The runner reports the setup program's start on its standard output;
  // what the asking program and the runner say on standard error is kept
  // (for the reason of a failure) and passed on to this program's.
  int report[2], said[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errors::Fail(errors::PathError("pipe", args[0], errno));
  platform::UniqueFd report_in(report[0]), report_out(report[1]);
  if (::pipe2(said, O_CLOEXEC) != 0) return errors::Fail(errors::PathError("pipe", args[0], errno));
  platform::UniqueFd said_in(said[0]), said_out(said[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, program_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, report_out.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, said_out.Get(), 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return errors::Fail(errors::PathError("start", args[0], rc));
  report_out.Reset();
  said_out.Reset();
  // Until the runner reports the start or both ends close: the asking
  // program may wait for the user's answer as long as the user takes.
  std::string word, text;
  bool started = false;
  std::vector<char> buf(4096);
  while (!started && (report_in.Valid() || said_in.Valid())) {
    pollfd p[2] = {{report_in.Valid() ? report_in.Get() : -1, POLLIN, 0},
                   {said_in.Valid() ? said_in.Get() : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) {
      const ssize_t n = ::read(said_in.Get(), buf.data(), buf.size());
      if (n > 0) {
        (void)!::write(2, buf.data(), static_cast<std::size_t>(n));
        text.append(buf.data(), static_cast<std::size_t>(n));
        if (text.size() > 8192) text.erase(0, text.size() - 4096);
      } else if (n == 0 || errno != EINTR) {
        said_in.Reset();
      }
    }
    if (p[0].revents != 0) {
      const ssize_t n = ::read(report_in.Get(), buf.data(), buf.size());
      if (n > 0) {
        word.append(buf.data(), static_cast<std::size_t>(n));
        started = word.find(kSetupStarted) != std::string::npos;
        if (word.size() > 256) word.erase(0, word.size() - 128);
      } else if (n == 0 || errno != EINTR) {
        report_in.Reset();
      }
    }
  }
  if (started) {
    // The setup program runs on its own; the asking program ends with it
    // and is reaped when it ends while this process still runs.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::Fail(errors::PathError("wait for", args[0], errno));
  }
  return errors::Fail(NotStarted(status, text, !asker.empty()));
}

namespace {

constexpr auto kSetupInputWait = std::chrono::seconds(10);

// A regular file of the job folder open at `dir`, read by root: never
// through a link, never waiting on a pipe, at most an envelope's size.
Result<std::string> ReadChannelAsRoot(int dir, const std::string& name) {
  platform::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return errors::Fail(errors::PathError("open", name, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxEnvelope)) {
    return errors::Fail(errors::New("invalid update channel file"));
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errors::Fail(errors::New("invalid update channel file"));
    got += static_cast<std::size_t>(n);
  }
  return text;
}

constexpr char kSetupFolderPrefix[] = "corvane-access-setup.";
constexpr rlim_t kSetupOpenFiles = 1024;

// A new folder that only root can enter or write, for the setup program to
// run in: made in the sticky system temporary folder, where nobody else can
// move or replace it, and opened without following links. It is made with
// no access at all, locked, and only then given its mode 0700: a folder of
// this kind with that mode whose lock is free belongs to no live run.
Result<std::pair<std::string, platform::UniqueFd>> MakeSetupFolder() {
  std::string path = std::string("/tmp/") + kSetupFolderPrefix + "XXXXXX";
  const mode_t old = ::umask(0777);
  const bool made = ::mkdtemp(path.data()) != nullptr;
  const int made_errno = errno;
  ::umask(old);
  if (!made) return errors::Fail(errors::PathError("mkdir", path, made_errno));
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0 ||
      ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 || ::fchmod(fd.Get(), 0700) != 0) {
    const int err = fd.Valid() ? EPERM : errno;
    ::rmdir(path.c_str());
    return errors::Fail(errors::PathError("open", path, err));
  }
  return std::make_pair(std::move(path), std::move(fd));
}

// Removes the setup folders that runs killed before they could remove their
// own: root's folders of this kind with their finished mode whose lock no
// live run holds. Links and anything else are left alone.
void RemoveLeftSetupFolders() {
  platform::UniqueFd tmp(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tmp.Valid()) return;
  DIR* list = ::fdopendir(::dup(tmp.Get()));
  if (list == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(list)) {
    const std::string name = e->d_name;
    if (name.starts_with(kSetupFolderPrefix) && name.size() == sizeof(kSetupFolderPrefix) - 1 + 6) {
      names.push_back(name);
    }
  }
  ::closedir(list);
  for (const std::string& name : names) {
    platform::UniqueFd fd(::openat(tmp.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0700 ||
        ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    // Root's own entry in a sticky folder: nobody else can move or replace
    // it while it is removed; the removal follows no link inside it.
    std::error_code ignored;
    fs::remove_all("/tmp/" + name, ignored);
  }
}

// Makes this process's state the one a program started afresh by the system
// would get, as far as it passes on to a program this process starts: the
// umask and the resource limits of the system's first process, but at most
// 1024 open descriptors unless a program asks for more (the first process
// often raises its own far above what programs it starts get).
void CleanInheritedState() {
  ::umask(022);
  for (int r = 0; r < RLIM_NLIMITS; ++r) {
    rlimit system_limit {};
    if (::prlimit(1, static_cast<__rlimit_resource>(r), nullptr, &system_limit) == 0) {
      if (r == RLIMIT_NOFILE) system_limit.rlim_cur = std::min<rlim_t>(system_limit.rlim_cur, kSetupOpenFiles);
      if (::setrlimit(static_cast<__rlimit_resource_t>(r), &system_limit) != 0) {
        // Without the right to raise a hard limit the caller lowered: as
        // close to it as that limit allows.
        rlimit now {};
        if (::getrlimit(static_cast<__rlimit_resource_t>(r), &now) == 0) {
          now.rlim_cur = std::min(system_limit.rlim_cur, now.rlim_max);
          (void)::setrlimit(static_cast<__rlimit_resource_t>(r), &now);
        }
      }
    }
  }
}

}  // namespace

Result<int> RunElevatedSetup(const std::string& dir) {
  // The caller's terminal cannot end the elevated side half-way: its
  // signals are ignored here (and reset for the setup program).
  for (const int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) ::signal(sig, SIG_IGN);
  // Nor do its umask and limits reach anything done here (a file size
  // limit would end the copy of a large setup program).
  CleanInheritedState();
  if (dir.empty() || dir[0] != '/') return errors::Fail(errors::New("invalid update job folder"));
  // The job folder is the user's: opened once, never through a link, and
  // read only through that handle, whatever its path names afterwards.
  platform::UniqueFd job(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!job.Valid()) return errors::Fail(errors::PathError("open", dir, errno));
  // What the user's side verified counts for nothing here: the channel is
  // verified again against the release key, and what arrived is run only
  // when it is the channel's setup program, of a newer release than this
  // installed one.
  const std::string doc = TV_TRY(ReadChannelAsRoot(job.Get(), "channel.json"));
  const std::uint64_t installed = Sequence();
  if (installed == std::numeric_limits<std::uint64_t>::max()) {
    return errors::Fail(errors::New("no release is newer than the installed one"));
  }
  const Channel channel = TV_TRY(Verify(doc, "windows", "amd64", installed + 1));
  if (channel.kind != "windows-setup") return errors::Fail(errors::New("not a setup program's channel"));
  // Standard input opened afresh: read from its start whatever the sender
  // left its offset at. The open itself never waits (a pipe without a
  // writer would keep it waiting for ever): the deadline covers it.
  const auto deadline = std::chrono::steady_clock::now() + kSetupInputWait;
  platform::UniqueFd in(::open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.Valid()) return errors::Fail(errors::PathError("open", "standard input", errno));
  const int flags = ::fcntl(in.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(in.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return errors::Fail(errors::PathError("open", "standard input", errno));
  }
  auto copy = SealedCopyOf(in.Get(), "setup", channel, deadline);
  if (!copy) {
    if (copy.error().Errno() == ETIMEDOUT) {
      return errors::Fail(errors::Errorf("the setup program did not arrive within {} s; nothing was run",
                                         kSetupInputWait.count()));
    }
    return errors::Fail(errors::New("not the signed setup program; nothing was run"));
  }
  in.Reset();
  platform::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.Valid() || ::dup2(null.Get(), 0) < 0) return errors::Fail(errors::FromErrno(errno));
  RemoveLeftSetupFolders();
  auto [folder, folder_fd] = TV_TRY(MakeSetupFolder());
  struct Remove {
    const std::string& path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{folder};
  // The program as descriptor 3, which stays open across the start: a setup
  // script's interpreter opens it again by its /proc path. Nothing else but
  // /dev/null as its standard streams is passed on. A failed start comes
  // back through `started` (closed by the start itself).
  std::string program = "/proc/self/fd/3";
  char* argv[] = {program.data(), nullptr};
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) return errors::Fail(errors::FromErrno(errno));
  platform::UniqueFd started_in(started[0]), started_out(started[1]);
  const pid_t child = ::fork();
  if (child < 0) return errors::Fail(errors::FromErrno(errno));
  if (child == 0) {
    ::setsid();
    // Every signal's default action (glibc's own two included), none blocked.
    struct {
      void* handler;
      unsigned long flags;
      void* restorer;
      unsigned long mask;
    } default_action{nullptr, 0, nullptr, 0};
    for (int sig = 1; sig < _NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, 8);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int folder_at = ::fcntl(folder_fd.Get(), F_DUPFD_CLOEXEC, 10);
    const int null_at = ::fcntl(null.Get(), F_DUPFD_CLOEXEC, 10);
    const int copy_at = ::fcntl(copy->Get(), F_DUPFD_CLOEXEC, 10);
    const int report_at = ::fcntl(started_out.Get(), F_DUPFD_CLOEXEC, 10);
    int err = 0;
    if (folder_at < 0 || null_at < 0 || copy_at < 0 || report_at < 0 || ::fchdir(folder_at) != 0 ||
        ::dup2(null_at, 0) < 0 || ::dup2(null_at, 1) < 0 || ::dup2(null_at, 2) < 0 || ::dup2(copy_at, 3) < 0 ||
        ::dup2(report_at, 4) < 0 || ::fcntl(4, F_SETFD, FD_CLOEXEC) != 0 ||
        ::syscall(SYS_close_range, 5, ~0U, 0) != 0) {
      err = errno;
    } else {
      ::execve(program.c_str(), argv, environ);
      err = errno;
    }
    (void)!::write(report_at >= 0 ? 4 : started_out.Get(), &err, sizeof err);
    ::_exit(127);
  }
  started_out.Reset();
  int start_error = 0;
  ssize_t n;
  while ((n = ::read(started_in.Get(), &start_error, sizeof start_error)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    int ignored = 0;
    while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
    }
    return errors::Fail(errors::PathError("start", "setup", start_error));
  }
  job.Reset();
  copy->Reset();
  (void)platform::WriteAll(1, kSetupStarted, "standard output");
  (void)::dup2(null.Get(), 1);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return errors::Fail(errors::FromErrno(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

void SetElevationStartForTesting(ElevationStart start) { elevationStart() = std::move(start); }

Result<void> install(const std::string& dir, const Job& job, const Channel& channel) {
  const std::string setup = dir + "/" + ArtifactName(channel);
  TV_CHECK(VerifyArtifact(setup, channel));
  // The user can change the job folder's file at any time: what starts is a
  // sealed copy in memory, verified once more, that nobody can change.
  const platform::UniqueFd copy = TV_TRY(SealedCopy(setup, channel));
  const std::string program = "/proc/self/fd/" + std::to_string(copy.Get());
  const ElevationStart& start = elevationStart();
  TV_CHECK(start ? start(program, dir, copy.Get()) : StartElevated(copy.Get(), dir));
  Transaction t;
  t.state = "installer-started";
  t.target = job.target;
  return WriteJSON(dir + "/transaction.json", t);
}

Result<void> RunHelper(const std::string& dir) {
  auto [job, channel] = TV_TRY(ReadJob(dir));
  TV_CHECK(validateInstall(dir, job, channel));
  TV_CHECK(WriteMarker(dir + "/helper-ready", "ready"));
  const std::string abort_marker = dir + "/helper-abort";
  const Error cancelled = errors::New("update installation was cancelled");
  if (Exists(abort_marker)) return errors::Fail(cancelled);
  const auto deadline = std::chrono::steady_clock::now() + kHelperWait;
  for (;;) {
    if (!alive(job.pid)) {
      TV_CHECK(VerifyArtifact(dir + "/" + ArtifactName(channel), channel));
      return install(dir, job, channel);
    }
    if (Exists(abort_marker)) return errors::Fail(cancelled);
    if (std::chrono::steady_clock::now() >= deadline) {
      return errors::Fail(errors::New("client is still running; no files changed"));
    }
    std::this_thread::sleep_for(kHelperPoll);
  }
}

Result<void> Acknowledge(const std::string& dir) {
  TV_CHECK(ReadJob(dir));
  return errors::Fail(errors::New("Windows completes updates through the system installer"));
}

}  // namespace tarnvex::accessupdate
