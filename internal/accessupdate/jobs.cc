#include "internal/accessupdate/jobs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

Result<void> StartElevated(int program_fd, const std::string& cwd, const std::vector<std::string>& asker,
                           const std::string& runner) {
  std::vector<std::string> argv = asker;
  for (const std::string& a : {runner, std::string(kSetupFlag), cwd}) argv.push_back(a);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, program_fd, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return errors::Fail(errors::PathError("start", args[0], rc));
  // Reap it when it ends while this process still runs.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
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

// A new folder that only root can enter or write, for the setup program to
// run in: made in the sticky system temporary folder, where nobody else can
// move or replace it, and opened without following links.
Result<std::pair<std::string, platform::UniqueFd>> MakeSetupFolder() {
  std::string path = "/tmp/corvane-access-setup-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return errors::Fail(errors::PathError("mkdir", path, errno));
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0700) {
    const int err = fd.Valid() ? EPERM : errno;
    ::rmdir(path.c_str());
    return errors::Fail(errors::PathError("open", path, err));
  }
  return std::make_pair(std::move(path), std::move(fd));
}

}  // namespace

Result<int> RunElevatedSetup(const std::string& dir) {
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
  // left its offset at.
  platform::UniqueFd in(::open("/proc/self/fd/0", O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return errors::Fail(errors::PathError("open", "standard input", errno));
  auto copy = SealedCopyOf(in.Get(), "setup", channel, std::chrono::steady_clock::now() + kSetupInputWait);
  if (!copy) {
    if (copy.error().Errno() == ETIMEDOUT) {
      return errors::Fail(errors::Errorf("the setup program did not arrive within {} s; nothing was run",
                                         kSetupInputWait.count()));
    }
    return errors::Fail(errors::New("not the signed setup program; nothing was run"));
  }
  in.Reset();
  platform::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null.Valid() || ::dup2(null.Get(), 0) < 0) return errors::Fail(errors::FromErrno(errno));
  auto [folder, folder_fd] = TV_TRY(MakeSetupFolder());
  struct Remove {
    const std::string& path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{folder};
  std::string program = "/proc/self/fd/" + std::to_string(copy->Get());
  char* argv[] = {program.data(), nullptr};
  const pid_t child = ::fork();
  if (child < 0) return errors::Fail(errors::FromErrno(errno));
  if (child == 0) {
    // The copy stays open across the start: a setup script's interpreter
    // opens it again by its /proc path.
    if (::fchdir(folder_fd.Get()) != 0 || ::fcntl(copy->Get(), F_SETFD, 0) != 0) ::_exit(127);
    ::execve(program.c_str(), argv, environ);
    ::_exit(127);
  }
  job.Reset();
  folder_fd.Reset();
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
