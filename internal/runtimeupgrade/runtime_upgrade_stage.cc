// Staging of a runtime upgrade, run by the installed protected updater:
// verify the signed release and the candidate, copy both into a fresh
// protected folder, run the copy's transaction and read its receipt.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/codec/json.h"
#include "internal/platform/folders.h"
#include "internal/profile/installed_profile.h"
#include "internal/runtimeupgrade/runtime_upgrade.h"
#include "internal/windowssecurity/acl.h"
#include "internal/windowssecurity/path.h"

// RunCandidate hands this to posix_spawn, so the candidate runs with this process's environment.
extern char** environ;

namespace tarnvex::vpn {
namespace {

Result<void> Fail(std::string message) { return errors::Fail(errors::New(std::move(message))); }

// Works on the text alone: /a/b/../c becomes /a/c, and symbolic links are not resolved.
std::string CleanPath(const std::string& p) { return std::filesystem::path(p).lexically_normal().string(); }

// A folder's lock (flock), held while the descriptor is open: by a staging
// run and by the candidate it starts, which inherits the descriptor.
platform::UniqueFd LockFolder(const std::string& path, int how) {
  // O_NOFOLLOW refuses a link in place of the folder, and O_CLOEXEC keeps the lock out of child
  // processes unless RunCandidate passes it on.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Valid() && ::flock(fd.Get(), how) != 0) fd.Reset();
  return fd;
}

// Removes the staging folders in `parent` that no staging run or candidate
// holds any more: those of runs killed before they could remove their own.
// The parent's lock keeps a folder from being taken between its creation
// and its own lock (StagingDir::Make takes the same lock).
void RemoveDeadStagingDirs(const std::string& parent) {
  platform::UniqueFd guard = LockFolder(parent, LOCK_EX);
  if (!guard.Valid()) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
    const std::string name = e.path().filename().string();
    // is_directory follows links, so the separate link test is needed to leave a link to a folder
    // alone.
    if (!name.starts_with(kStagingPrefix) || !e.is_directory(ec) || e.is_symlink(ec)) continue;
    platform::UniqueFd held = LockFolder(e.path().string(), LOCK_EX | LOCK_NB);
    if (!held.Valid()) continue;  // a live run's
    std::error_code rm;
    std::filesystem::remove_all(e.path(), rm);
  }
}

// The staging folder, locked while this run and its candidate live, and
// removed with everything in it when the object goes.
class StagingDir {
 public:
  // Runs before lock_ is closed, so the folder is still locked while it is being removed.
  ~StagingDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  Result<void> Make(const std::string& parent) {
    platform::UniqueFd guard = LockFolder(parent, LOCK_EX);
    if (!guard.Valid()) return errors::Fail(errors::PathError("lock", parent, errno));
    std::string templ = parent + "/" + std::string(kStagingPrefix) + "XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return errors::Fail(errors::PathError("mkdir", templ, errno));
    // Set before the lock is taken, so that the destructor removes the folder even if locking
    // fails.
    path_ = templ;
    lock_ = LockFolder(path_, LOCK_EX | LOCK_NB);
    if (!lock_.Valid()) return errors::Fail(errors::PathError("lock", path_, errno));
    return {};
  }
  const std::string& Path() const { return path_; }
  // The lock's descriptor, which the candidate inherits.
  int Lock() const { return lock_.Get(); }

 private:
  std::string path_;
  platform::UniqueFd lock_;
};

// What a finished candidate left.
struct CandidateRun {
  std::string out;
  bool out_overflow = false;
  std::string err;
  Result<void> exit;  // "exit status N" or "signal: <name>"
};

// Runs `argv` and collects its two output streams; a cancelled context
// kills it. The descriptor `inherit` (when not -1) is left open in it.
Result<CandidateRun> RunCandidate(const windowsipc::Context& ctx, const std::vector<std::string>& argv, int inherit) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return errors::Fail(errors::Wrap("pipe", errors::FromErrno(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return errors::Fail(errors::Wrap("pipe", errors::FromErrno(e)));
  }
  platform::UniqueFd out_r(out[0]), out_w(out[1]), err_r(err[0]), err_w(err[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.Get(), 2);
  // Onto itself: the descriptor stays open across the exec.
  if (inherit >= 0) posix_spawn_file_actions_adddup2(&actions, inherit, inherit);
  std::vector<char*> args;
  // The pointers borrow from argv, whose strings must stay alive until the spawn returns; the
  // closing null ends the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return errors::Fail(errors::PathError("fork/exec", argv[0], rc));
  // The parent must drop its write ends, or the reads below would not see end of file after the
  // candidate exits and the loop would not finish.
  out_w.Reset();
  err_w.Reset();

  CandidateRun run;
  bool out_open = true, err_open = true, killed = false;
  char buf[8192];
  while (out_open || err_open) {
    // The kill does not end the loop: reading goes on until both pipes reach end of file, so
    // output written before the kill can still be collected. The 200 ms poll timeout bounds how
    // long a stop request waits when the candidate is silent.
    if (!killed && ctx.stop.stop_requested()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd fds[2] = {{out_open ? out_r.Get() : -1, POLLIN, 0}, {err_open ? err_r.Get() : -1, POLLIN, 0}};
    // After EINTR revents is still zero in both entries, so the loop below does nothing and
    // polling starts again.
    if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      if (i == 0) {
        // Past the limit the stream is still read, so that the candidate does not block on a full
        // pipe, but nothing more is kept. With 60000 bytes held, a read of 8192 would make 68192,
        // over 65536, and the 60000 stay as they are.
        if (run.out.size() + static_cast<std::size_t>(n) > kMaxRuntimeReceipt) run.out_overflow = true;
        if (!run.out_overflow) run.out.append(buf, static_cast<std::size_t>(n));
      } else if (run.err.size() < 65536) {
        // The size is tested before the append, so the text can reach 65535 + 8192 = 73727 bytes.
        run.err.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    run.exit = Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    run.exit = Fail(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  }
  return run;
}

}  // namespace

Result<std::string> runtimeSelfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return errors::Fail(errors::PathError("readlink", "/proc/self/exe", ec.value()));
  return p.string();
}

Result<platform::UniqueFd> openRuntimeInput(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would block here before
  // readRuntimeInput could reject it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  return platform::UniqueFd(fd);
}

Result<std::string> readRuntimeInput(const std::string& path, std::size_t limit) {
  platform::UniqueFd fd = TV_TRY(openRuntimeInput(path));
  struct stat st {};
  // Tests the open descriptor, not the path, so the file checked is the file read.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
    return errors::Fail(errors::New("runtime input is not a bounded regular file"));
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    // Asks for up to one byte past the limit to catch a file that grew after fstat: with a limit
    // of 65536, a full first read is followed by a read of 1 byte, and getting it makes 65537 and
    // the error below.
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd.Get(), buf, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errors::Fail(errors::PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > limit) return errors::Fail(errors::New("runtime input exceeds size limit"));
  return out;
}

Result<std::string> protectedBootstrapUpdater() {
  const std::string install = TV_TRY(windowsInstallationDirectory());
  const std::string path = install + "/" + std::string(kBootstrapUpdaterName);
  TV_CHECK(windowssecurity::TrustedSystemPath(path));
  return path;
}

RuntimeUpgradeReceipt stageRuntimeWith(
    const windowsipc::Context& ctx, const RuntimeUpgradeOptions& options,
    const std::function<Result<runtimeUpgradePlatform>(const RuntimeUpgradeOptions&)>& platform_of,
    const std::string& self_exe, Result<void>* error) {
  // Filled before the checks, so a refused run still returns a receipt with schema and profile,
  // and an empty State.
  RuntimeUpgradeReceipt receipt{.Schema = std::string(kRuntimeUpgradeSchema), .Profile = options.Profile};
  StagingDir staging;
  auto body = [&]() -> Result<void> {
    if (!ValidProfileName(options.Profile)) return Fail("invalid installed profile");
    const runtimeUpgradePlatform p = TV_TRY(platform_of(options));

    // Only the installed protected updater may stage. Paths on this system
    // are case-sensitive, so they are compared exactly.
    bool protected_updater = !self_exe.empty() && CleanPath(self_exe) == CleanPath(p.updater);
    if (!protected_updater && !self_exe.empty()) {
      if (auto bootstrap = protectedBootstrapUpdater())
        protected_updater = CleanPath(self_exe) == CleanPath(*bootstrap);
    }
    if (!protected_updater) return Fail("staging must use the installed protected updater");
    // Runs after the identity check, so a refused program deletes nothing.
    RemoveDeadStagingDirs(p.dir);

    // Read once: the bytes verified here are the bytes written to release.json, whatever happens
    // to the source file meanwhile.
    const std::string document = TV_TRY(readRuntimeInput(options.Release, kMaxRuntimeRelease));
    const ManagedStatus status = TV_TRY(p.status());
    // With sequence 7 running, the minimum passed to VerifyRuntime is 8.
    std::uint64_t minimum = status.RuntimeSequence + 1;
    if (minimum <= 1) minimum = 1;
    const accessupdate::Channel channel = TV_TRY(accessupdate::VerifyRuntime(document, "windows", "amd64", minimum));
    TV_CHECK(accessupdate::VerifyArtifact(options.Binary, channel));

    TV_CHECK(staging.Make(p.dir));
    // Set while the folder is empty, because the files written next inherit its access list.
    TV_CHECK(windowssecurity::setWindowsACL(staging.Path(), kStagingSDDL));
    const std::string bytes = TV_TRY(readRuntimeInput(options.Binary, static_cast<std::size_t>(channel.size)));
    const std::string candidate = staging.Path() + "/" + accessupdate::ArtifactName(channel.kind, "windows");
    const std::string release = staging.Path() + "/release.json";
    TV_CHECK(writeRuntimeCandidate(candidate, bytes));
    // options.Binary was read again after its check, so the staged copy is verified in its own
    // right; this is the file that runs.
    TV_CHECK(accessupdate::VerifyArtifact(candidate, channel));
    TV_CHECK(writeRuntimeCandidate(release, document));

    std::vector<std::string> argv = {candidate, "runtime-upgrade", "--profile", options.Profile, "--release",
                                     release,   "--binary",        candidate};
    if (!options.OwnerSID.empty()) {
      argv.push_back("--owner-sid");
      argv.push_back(options.OwnerSID);
    }
    if (options.ReviewRestored) argv.push_back("--review-restored");
    // The inherited lock keeps another run's cleanup off the folder if this process dies while the
    // candidate is still working.
    const CandidateRun run = TV_TRY(RunCandidate(ctx, argv, staging.Lock()));

    // Decoding into a copy leaves the initial receipt intact when the output is not valid.
    RuntimeUpgradeReceipt decoded = receipt;
    if (run.out_overflow || !codec::DecodeJSON(run.out, decoded, {.allow_unknown = true}))
      return Fail("protected runtime update returned no valid receipt; inspect transaction");
    // Taken over before the exit status is tested, so the caller sees the candidate's own state
    // and error even when the run failed.
    receipt = decoded;
    if (!run.exit) {
      return errors::Fail(errors::WrapText(fmt::format("protected runtime update failed: {}: {}",
                                                       run.exit.error().Message(), errors::Truncate(run.err, 2048)),
                                           run.exit.error()));
    }
    // Exit status 0 is not enough: the receipt must also report the committed state and the digest
    // of the verified release.
    if (receipt.State != "committed" || receipt.BinarySHA256 != channel.sha256)
      return Fail("protected runtime update not committed");
    return {};
  };
  *error = body();
  return receipt;
}

RuntimeUpgradeReceipt StageRuntimeUpgrade(const windowsipc::Context& ctx, const RuntimeUpgradeOptions& options,
                                          Result<void>* error) {
  auto self = runtimeSelfPath();
  // A path that cannot be read is passed as an empty string, which stageRuntimeWith does not
  // accept as a protected updater.
  return stageRuntimeWith(ctx, options, runtimePlatform, self ? *self : std::string(), error);
}

}  // namespace tarnvex::vpn
