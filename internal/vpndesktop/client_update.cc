// App: the client self-update (check, download, hand-over to the update
// helper) and the interface's end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "internal/accessupdate/http.h"
#include "internal/accessupdate/jobs.h"
#include "internal/codec/time.h"
#include "internal/platform/fileops.h"
#include "internal/release/release.h"
#include "internal/vpndesktop/app.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the helper
// inherits the client's environment.
extern char** environ;

namespace tarnvex::vpndesktop {

namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(25);
constexpr auto kDownloadTimeout = std::chrono::seconds(600);
// 100 polls of 100 ms give the helper about 10 seconds to report ready.
constexpr int kReadyPolls = 100;
constexpr auto kReadyPoll = std::chrono::milliseconds(100);
// 300 passes of 200 ms watch a trial start for about a minute.
constexpr int kTrialPasses = 300;
constexpr auto kTrialPass = std::chrono::milliseconds(200);

// lstat looks at the name itself, so a dangling link counts as present. Any error counts as
// absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Copies the running program byte for byte into a file that must not exist.
Result<void> CopyExecutable(const std::string& from, const std::string& to) {
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return errors::Fail(errors::PathError("open", from, errno));
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.Valid()) return errors::Fail(errors::PathError("open", to, errno));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.Get(), buf, sizeof(buf));
    if (n < 0) {
      // A signal may interrupt the read before any data came; it is simply tried again.
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("read", from, errno));
    }
    if (n == 0) break;
    TV_CHECK(platform::WriteAll(out.Get(), std::string_view(buf, static_cast<std::size_t>(n)), to));
  }
  // The umask can take bits away from the mode given to open, so the mode is set once more.
  if (::fchmod(out.Get(), 0700) != 0) return errors::Fail(errors::PathError("chmod", to, errno));
  // Closed by hand so that a late write error is reported, and before the copy is started, because
  // Linux refuses to execute a file that is open for writing.
  if (::close(out.Release()) != 0) return errors::Fail(errors::PathError("close", to, errno));
  return {};
}

// Starts the helper copy with its output in "helper.log"; a task of its own
// reaps it.
Result<void> StartHelper(const std::string& helper, const std::string& job, int log) {
  // Owns the strings that `args` points into, so it must stay unchanged until the spawn call has
  // returned.
  std::vector<std::string> argv = {helper, std::string(accessupdate::kHelperFlag), job};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the new descriptor, so the helper keeps the log as its output and
  // error although the original was opened with O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, log, 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return errors::Fail(errors::PathError("fork/exec", helper, rc));
  // Without the wait an ended helper would stay a zombie. The thread is detached and holds only
  // the pid, so it may outlive the App.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

std::optional<Error> App::clientUpdateGuardLocked() const {
  if (client_.view.state == "installing") return errors::New("客户端正在更新，请稍候");
  return std::nullopt;
}

accessupdate::Client App::httpClient() const {
  return seams_.http_client ? seams_.http_client() : accessupdate::HTTPClient();
}

std::string App::executablePath() const {
  if (!seams_.executable.empty()) return seams_.executable;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The caller holds mu_, which guards the list. A task that takes mu_ itself waits there until the
// caller lets go.
void App::startTaskLocked(std::function<void()> task) { tasks_.emplace_back(std::move(task)); }

ClientUpdate App::clientViewLocked() const {
  // Works on a copy: the values fixed by this build are filled in for the reader and not kept in
  // the stored view.
  ClientUpdate v = client_.view;
  v.current = std::string(kClientVersion);
  v.sequence = accessupdate::Sequence();
  v.origin = accessupdate::Origin();
  return v;
}

ClientUpdate App::GetClientUpdate() {
  std::lock_guard lock(mu_);
  if (!client_.view.state.empty()) return clientViewLocked();
  // The first read since the start restores a complete download.
  client_.view.state = "idle";
  // A function of its own, so that any failed step can just return and leave "idle". As the state
  // is no longer empty, the restore is not tried again.
  [&] {
    auto record = readClientUpdateRecord();
    if (!record || record->job.empty()) return;
    auto doc = platform::ReadFileBounded(record->job + "/channel.json", accessupdate::kMaxEnvelope);
    if (!doc) return;
    auto channel = accessupdate::Verify(*doc, "windows", "amd64", record->minimum);
    if (!channel) return;
    client_.view.version = channel->version;
    // A stored download that is not newer than this build has nothing left to install: with build
    // 7, a stored 7 gives "current" and an 8 goes on.
    if (channel->sequence <= accessupdate::Sequence()) {
      client_.view.state = "current";
      return;
    }
    if (!accessupdate::VerifyArtifact(record->job + "/" + accessupdate::ArtifactName(*channel), *channel)) return;
    // Set only after document and artifact passed their checks; the install step reads both
    // fields.
    client_.channel = *doc;
    client_.job = record->job;
    client_.view.state = "ready";
    if (accessupdate::ResultState(record->job) == "installer-started") {
      client_.view.state = "installer-started";
    } else if (std::string failed = accessupdate::HelperFailure(record->job); !failed.empty()) {
      // Its helper failed (the setup program never started): a new check
      // and download make a new job.
      client_.view.state = "error";
      client_.view.error = std::move(failed);
    }
  }();
  return clientViewLocked();
}

Result<ClientUpdate> App::CheckClientUpdate() {
  // Runs in three parts: claim the operation under mu_, do the network work without it, then
  // publish under it again. A set client_.cancel is the busy mark, shared with the download, so
  // the two cannot overlap.
  std::uint64_t generation;
  auto cancel = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(mu_);
    if (auto refused = lockedLocked()) return errors::Fail(*refused);
    if (client_.cancel) return errors::Fail(errors::New("更新操作正在进行"));
    client_.cancel = cancel;
    client_.view.state = "checking";
    client_.view.error.clear();
    generation = session_.generation;
  }
  const auto ctx = accessupdate::Context::WithTimeout(cancel->get_token(), kCheckTimeout);
  std::string body;
  // The early returns of TV_TRY end only this inner function. They land in `checked`, and the busy
  // mark below is cleared on failure as well.
  auto checked = [&]() -> Result<accessupdate::Channel> {
    ClientUpdateRecord record = TV_TRY(readClientUpdateRecord());
    body = TV_TRY(accessupdate::fetchWithClient(ctx, httpClient(),
                                                accessupdate::ChannelURL("windows", "amd64")));
    accessupdate::Channel channel = TV_TRY(accessupdate::Verify(body, "windows", "amd64", record.minimum));
    // The stored minimum never falls: 5 with a channel of 8 becomes 8, and later checks hand 8 to
    // Verify.
    record.minimum = std::max(record.minimum, channel.sequence);
    TV_CHECK(saveClientUpdateRecord(record));
    return channel;
  }();
  cancel->request_stop();

  std::lock_guard lock(mu_);
  client_.cancel.reset();
  // Both tests are needed: after a lock followed by a new unlock the window is open again, but the
  // generation has moved on. This comes before the result is looked at, so a lock outweighs a
  // network error.
  if (session_.generation != generation || !session_.unlocked) {
    client_.view.state = "idle";
    return errors::Fail(errors::New("窗口已锁定，更新检查已取消"));
  }
  auto at = codec::FormatRFC3339(codec::Time::FromSystem(Now()).UTC());
  if (at) {
    // Whole seconds only.
    client_.view.checked_at = *at;
    // 10:00:00.25Z becomes 10:00:00Z.
    if (const auto dot = at->find('.'); dot != std::string::npos) client_.view.checked_at = at->substr(0, dot) + "Z";
  }
  if (!checked) {
    client_.view.state = "error";
    client_.view.error = checked.error().Message();
    return errors::Fail(checked.error());
  }
  // The document is kept as received, because download and install each verify it again against
  // the minimum then on record.
  client_.channel = std::move(body);
  client_.view.version = checked->version;
  client_.view.error.clear();
  client_.view.state = checked->sequence > accessupdate::Sequence() ? "available" : "current";
  return clientViewLocked();
}

Result<void> App::DownloadClientUpdate() {
  std::lock_guard lock(mu_);
  if (auto refused = lockedLocked()) return errors::Fail(*refused);
  if (client_.cancel || client_.view.state != "available") {
    return errors::Fail(errors::New("请先检查可用的新版本"));
  }
  const ClientUpdateRecord record = TV_TRY(readClientUpdateRecord());
  const accessupdate::Channel channel =
      TV_TRY(accessupdate::Verify(client_.channel, "windows", "amd64", record.minimum));
  const std::string job = TV_TRY(accessupdate::MakeJob());
  const std::string doc = job + "/channel.json";
  // Stored beside the artifact so that GetClientUpdate can verify the job after a restart. A
  // failure up to this point leaves the state at "available", and the download can be asked for
  // again.
  TV_CHECK(platform::WriteFileOnce(doc, client_.channel));
  TV_CHECK(protectPrivate(doc, false));

  auto cancel = std::make_shared<std::stop_source>();
  client_.cancel = cancel;
  client_.job = job;
  client_.view.state = "downloading";
  client_.view.error.clear();
  client_.view.total = channel.size;
  client_.view.done = 0;
  const std::uint64_t generation = session_.generation;
  const accessupdate::Client client = httpClient();
  // Takes its values by copy because it runs on after this call returns; only the App itself is
  // shared, so it must outlive the task.
  startTaskLocked([this, cancel, channel, job, generation, client, minimum = record.minimum] {
    const auto ctx = accessupdate::Context::WithTimeout(cancel->get_token(), kDownloadTimeout);
    auto stored = accessupdate::downloadWithClient(
        ctx, job,
        [this](std::int64_t done, std::int64_t total) {
          // The progress callback takes mu_, so the task must not hold it while downloading.
          std::lock_guard lock(mu_);
          client_.view.done = done;
          client_.view.total = total;
        },
        channel, client);
    cancel->request_stop();
    std::lock_guard lock(mu_);
    client_.cancel.reset();
    // The record is not saved in this case, so a later start does not pick this job up.
    if (session_.generation != generation || !session_.unlocked) {
      client_.view.state = "idle";
      return;
    }
    if (!stored) {
      client_.view.state = "error";
      client_.view.error = stored.error().Message();
      return;
    }
    // Saved only once the artifact is complete, and before "ready", since the install step wants
    // the record to name this same job.
    if (auto saved = saveClientUpdateRecord(ClientUpdateRecord{minimum, job}); !saved) {
      client_.view.state = "error";
      client_.view.error = saved.error().Message();
      return;
    }
    client_.view.state = "ready";
  });
  return {};
}

Result<void> App::InstallClientUpdate() {
  std::lock_guard lock(mu_);
  auto installed = installClientUpdateLocked();
  // Refusals count too: whatever stops the install is returned and also shown in the view.
  if (!installed) {
    client_.view.state = "error";
    client_.view.error = installed.error().Message();
  }
  return installed;
}

Result<void> App::installClientUpdateLocked() {
  if (auto refused = lockedLocked()) return errors::Fail(*refused);
  // The quit function is required up front because a successful hand-over ends by closing the
  // interface.
  if (client_.cancel || client_.view.state != "ready" || !client_.quit) {
    return errors::Fail(errors::New("请先下载并核验更新"));
  }
  if (!busy_.empty()) return errors::Fail(errors::New("请等待当前配置或安装操作完成后再更新"));
  if (!invitationCancels_.empty() || (seams_.invitation_check_running && seams_.invitation_check_running())) {
    return errors::Fail(errors::New("请先离开邀请接入页面，停止批准检查后更新"));
  }
  const std::string exe = executablePath();
  const std::string target = TV_TRY(accessupdate::AppTarget(exe));
  const ClientUpdateRecord record = TV_TRY(readClientUpdateRecord());
  // The record on disk must still name the job held in memory; otherwise the two tell of different
  // downloads.
  if (record.job != client_.job) return errors::Fail(errors::New("更新任务已变化，请重新检查"));
  const accessupdate::Channel channel =
      TV_TRY(accessupdate::Verify(client_.channel, "windows", "amd64", record.minimum));
  if (channel.sequence <= accessupdate::Sequence()) return errors::Fail(errors::New("拒绝安装旧版本"));
  const std::string& job = client_.job;
  // Checked again right before the hand-over, as the file has been lying on disk since the
  // download.
  TV_CHECK(accessupdate::VerifyArtifact(job + "/" + accessupdate::ArtifactName(channel), channel));
  const std::string digest = TV_TRY(release::Digest(exe));

  accessupdate::Job hand_over;
  hand_over.pid = ::getpid();
  hand_over.target = target;
  hand_over.minimum = record.minimum;
  hand_over.previous_sha256 = digest;
  // Written before the helper starts, because the helper is given only the job directory and has
  // to find the rest there.
  TV_CHECK(accessupdate::WriteJSON(job + "/job.json", hand_over));

  const std::string helper = job + "/helper.exe";
  TV_CHECK(CopyExecutable(exe, helper));
  TV_CHECK(protectPrivate(helper, false));
  const std::string log_path = job + "/helper.log";
  platform::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log.Valid()) return errors::Fail(errors::PathError("open", log_path, errno));
  TV_CHECK(StartHelper(helper, job, log.Get()));

  // mu_ stays held while waiting, so no lock or second install can come between the start of the
  // helper and its answer.
  for (int i = 0; i < kReadyPolls; ++i) {
    if (Exists(job + "/helper-ready")) {
      client_.view.state = "installing";
      // QuitInterface takes mu_, which this call holds, so calling it directly would deadlock. The
      // task gets through once the install has returned.
      startTaskLocked([this] { (void)QuitInterface(); });
      return {};
    }
    std::this_thread::sleep_for(kReadyPoll);
  }
  (void)accessupdate::WriteMarker(job + "/helper-abort", "cancelled");
  return errors::Fail(errors::New("安装准备未通过，客户端与连接保持运行；请查看更新日志"));
}

Result<void> App::QuitInterface() {
  std::function<void()> quit;
  {
    std::lock_guard lock(mu_);
    // Copied under the mutex and called without it, so the quit function may call back into the
    // App.
    quit = client_.quit;
  }
  if (!quit) return errors::Fail(errors::New("interface exit is not configured"));
  quit();
  return {};
}

void App::SetUpdateLifecycle(std::function<void()> quit, std::string trial) {
  std::lock_guard lock(mu_);
  client_.quit = std::move(quit);
  client_.trial = std::move(trial);
  // With no trial job only the quit function is set and no watcher starts.
  if (client_.trial.empty()) return;
  const std::string job = client_.trial;
  startTaskLocked([this, job] {
    for (int pass = 0; pass < kTrialPasses && !stopping_; ++pass) {
      // Looked at before the abort marker, so a committed update stays even if both are present.
      // If neither shows up in all passes, the watcher just ends and the trial stays set.
      if (accessupdate::ResultState(job) == "committed") {
        std::lock_guard lock(mu_);
        client_.trial.clear();
        return;
      }
      if (Exists(job + "/trial-abort")) {
        (void)accessupdate::WriteMarker(job + "/trial-exited", "exiting");
        (void)QuitInterface();
        return;
      }
      std::unique_lock lock(mu_);
      // Gives mu_ up while waiting and wakes at once when the App stops, so shutdown does not have
      // to sit out the pass.
      stop_cv_.wait_for(lock, kTrialPass, [this] { return stopping_; });
    }
  });
}

}  // namespace tarnvex::vpndesktop
