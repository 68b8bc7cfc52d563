// App: engine component updates of native connections, one connection at a
// time, through the connection's protected runtime updater.

#include <cerrno>
#include <filesystem>
#include <thread>

#include "internal/accessupdate/http.h"
#include "internal/accessupdate/jobs.h"
#include "internal/platform/fileops.h"
#include "internal/release/release.h"
#include "internal/vpn/install_repair.h"
#include "internal/runtimeupgrade/runtime_updater.h"
#include "internal/runtimeupgrade/runtime_upgrade.h"
#include "internal/vpndesktop/app.h"
#include "internal/elevation/elevate.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpndesktop {

namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(25);
constexpr auto kDownloadTimeout = std::chrono::seconds(600);
constexpr auto kUpdaterWait = std::chrono::seconds(180);
// Shown as the current version until a check gets a version from the running service.
constexpr std::string_view kUnknownRuntime = "旧组件 / 版本待核对";

}  // namespace

// Works on the path text alone and does not look at the disk: /opt/app/bin/tool gives
// /opt/app/Resources. An unknown executable path gives an empty string.
std::string App::resourcesDir() const {
  const std::string exe = executablePath();
  if (exe.empty()) return "";
  return (std::filesystem::path(exe).parent_path() / "../Resources").lexically_normal().string();
}

// The reply carries a value and an error side by side, so callers look at the error before they
// use the value.
vpn::WithError<vpn::ManagedStatus> App::controlStatus(std::string_view profile) {
  const std::string pipe = vpn::controlPipeName(profile);
  return seams_.control ? seams_.control(pipe, "status") : vpn::ManagedControl(pipe, "status");
}

// The seam replaces the whole resolution. Otherwise the resolver receives its lookups as
// functions, and the registration lookup passes on the validator for the registered service
// command.
Result<std::string> App::runtimeUpdater(std::string_view profile, const vpn::ManagedStatus& status) {
  if (seams_.runtime_updater) return seams_.runtime_updater(profile, status);
  vpn::RuntimeUpdaterLookups lookups;
  lookups.bootstrap = [] { return vpn::protectedBootstrapUpdater(); };
  lookups.registration = [](std::string_view p) {
    return vpn::registeredRuntimeUpdater(p, scm::DefaultConnector(), vpn::validateRepairServiceCommand);
  };
  lookups.trusted = vpn::trustedWindowsPath;
  lookups.digest = [](const std::string& path) { return release::Digest(path); };
  return vpn::resolveProtectedRuntimeUpdater(profile, lookups, status);
}

// Success means that the program ran to its end and yields its exit code. A non-zero code is not
// an error here, so the caller has to test it.
Result<int> App::elevateUpdater(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds wait) {
  return seams_.runtimeElevate ? seams_.runtimeElevate(program, args, wait) : RunElevated(program, args, wait);
}


// Expects mu_ to be held. The pointer leads into runtime_, so it is used only under that same
// lock; code that gives up the lock for slow work finds the job again by its id afterwards.
Result<RuntimeUpdateJob*> App::runtimeJobLocked(std::string_view profile, bool check) {
  if (auto refused = lockedLocked()) return errors::Fail(*refused);
  // Refused names leave before the insertion below and so never get an entry. The check flag
  // selects the message, not the outcome.
  if (isOpenVPNLocked(profile) || !IsProfileName(profile)) {
    return errors::Fail(errors::New(check ? "此平台不支持网络组件在线升级" : "invalid connection"));
  }
  // An existing job keeps its state; the idle defaults are filled in just for a new one.
  auto [it, made] = runtime_.try_emplace(std::string(profile));
  if (made) {
    it->second.view.profile = std::string(profile);
    it->second.view.state = "idle";
    it->second.view.origin = accessupdate::Origin();
    it->second.view.current = std::string(kUnknownRuntime);
  }
  return &it->second;
}

Result<RuntimeUpdate> App::GetRuntimeUpdate(std::string_view profile) {
  std::lock_guard lock(mu_);
  RuntimeUpdateJob* job = TV_TRY(runtimeJobLocked(profile, false));
  return job->view;
}

// Runs in three phases: claim the job under the lock, talk to the service and the update server
// without it, then record the result under the lock again. Holding mu_ throughout would block the
// other calls for the length of a network request.
Result<RuntimeUpdate> App::CheckRuntimeUpdate(std::string_view profile) {
  const std::string id(profile);
  auto cancel = std::make_shared<std::stop_source>();
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    RuntimeUpdateJob* job = TV_TRY(runtimeJobLocked(profile, true));
    // A set cancel source marks a check or download in progress, and an entry in busy_ marks other
    // work on the connection. Either one refuses the call, so two operations cannot write to one
    // job.
    if (job->cancel || busy_.contains(id)) return errors::Fail(errors::New("此连接正在处理"));
    job->cancel = cancel;
    job->view.state = "checking";
    job->view.error.clear();
    generation = session_.generation;
  }
  // The clock starts before the status request, so the time that request takes is part of the 25
  // seconds.
  const auto ctx = accessupdate::Context::WithTimeout(cancel->get_token(), kCheckTimeout);
  vpn::ManagedStatus status;
  std::string body;
  // The lambda confines the early returns of TV_TRY. A return from the method itself would skip
  // the reset of cancel below and leave the connection claimed for good.
  auto checked = [&]() -> Result<accessupdate::Channel> {
    auto reply = controlStatus(id);
    if (reply.error) return errors::Fail(*reply.error);
    status = reply.value;
    body = TV_TRY(accessupdate::fetchWithClient(ctx, httpClient(),
                                                accessupdate::RuntimeChannelURL("windows", "amd64")));
    // The last argument is the running sequence raised to at least 1: 0 becomes 1, while 17 stays
    // 17.
    return accessupdate::VerifyRuntime(body, "windows", "amd64", std::max<std::uint64_t>(status.RuntimeSequence, 1));
  }();
  cancel->request_stop();

  std::lock_guard lock(mu_);
  RuntimeUpdateJob& job = runtime_[id];
  job.cancel.reset();
  // A result counts only for the session that asked for it. If the generation changed or the
  // window is locked, the result is dropped and the job returns to idle.
  if (session_.generation != generation || !session_.unlocked) {
    job.view.state = "idle";
    return errors::Fail(errors::New("窗口已锁定"));
  }
  if (!checked) {
    job.view.state = "error";
    job.view.error = checked.error().Message();
    return errors::Fail(checked.error());
  }
  // Keeps the raw document, not the parsed channel, because download and install each verify it
  // anew and the updater is given the same text as a file.
  job.channel = std::move(body);
  job.view.version = checked->version;
  if (!status.RuntimeVersion.empty()) job.view.current = status.RuntimeVersion;
  // The hash decides, not the version text: equal hashes mean that this very binary is already
  // running.
  job.view.state = status.RuntimeSHA256 == checked->sha256 ? "current" : "available";
  return job.view;
}

// Returns as soon as the task has started; progress and outcome appear in the job's view. A
// preceding check must have left the state "available".
Result<void> App::DownloadRuntimeUpdate(std::string_view profile) {
  const std::string id(profile);
  std::lock_guard lock(mu_);
  RuntimeUpdateJob* job = TV_TRY(runtimeJobLocked(profile, false));
  if (job->cancel || job->view.state != "available" || busy_.contains(id)) {
    return errors::Fail(errors::New("请先检查此连接的网络组件更新"));
  }
  const accessupdate::Channel channel = TV_TRY(accessupdate::VerifyRuntime(job->channel, "windows", "amd64", 1));
  const std::string folder = TV_TRY(accessupdate::MakeJob());
  const std::string doc = folder + "/runtime-channel.json";
  TV_CHECK(platform::WriteFileOnce(doc, job->channel));
  TV_CHECK(protectPrivate(doc, false));

  // The job is unchanged up to this point, so a failed write or protection step leaves it
  // "available" and the call can be repeated.
  auto cancel = std::make_shared<std::stop_source>();
  job->job = folder;
  job->cancel = cancel;
  job->view.state = "downloading";
  job->view.total = channel.size;
  const std::uint64_t generation = session_.generation;
  const accessupdate::Client client = httpClient();
  // Captures copies, since this call returns long before the task ends. The task takes mu_ only
  // for short updates and not during the transfer, because the progress callback locks it too.
  startTaskLocked([this, id, cancel, channel, folder, generation, client] {
    const auto ctx = accessupdate::Context::WithTimeout(cancel->get_token(), kDownloadTimeout);
    auto stored = accessupdate::downloadWithClient(
        ctx, folder,
        [this, id](std::int64_t done, std::int64_t total) {
          std::lock_guard lock(mu_);
          runtime_[id].view.done = done;
          runtime_[id].view.total = total;
        },
        channel, client);
    cancel->request_stop();
    std::lock_guard lock(mu_);
    RuntimeUpdateJob& job = runtime_[id];
    job.cancel.reset();
    if (session_.generation != generation || !session_.unlocked) {
      // Installing requires "ready", so a download that outlived its session cannot be installed
      // without a new check.
      job.view.state = "idle";
    } else if (!stored) {
      job.view.state = "error";
      job.view.error = stored.error().Message();
    } else {
      job.view.state = "ready";
    }
  });
  return {};
}

// Claims the connection through busy_, runs the elevated updater without the lock, then records
// the outcome. The artifact must have been downloaded first.
Result<RuntimeUpdate> App::InstallRuntimeUpdate(std::string_view profile) {
  const std::string id(profile);
  accessupdate::Channel channel;
  std::string folder;
  {
    std::lock_guard lock(mu_);
    RuntimeUpdateJob* job = TV_TRY(runtimeJobLocked(profile, false));
    if (busy_.contains(id) || job->cancel || job->view.state != "ready") {
      return errors::Fail(errors::New("请先下载并核验网络组件"));
    }
    channel = TV_TRY(accessupdate::VerifyRuntime(job->channel, "windows", "amd64", 1));
    // "ready" tells only that the download succeeded at the time, so the file on disk is verified
    // again just before use.
    TV_CHECK(accessupdate::VerifyArtifact(job->job + "/" + accessupdate::ArtifactName(channel), channel));
    folder = job->job;
    busy_[id] = true;
    job->view.state = "installing";
  }
  auto receipt = elevateRuntimeUpdate(id, folder, channel);

  std::lock_guard lock(mu_);
  // The entry is erased, not set to false, because the other calls test for its presence.
  busy_.erase(id);
  RuntimeUpdateJob& job = runtime_[id];
  if (receipt) {
    job.view.receipt = *receipt;
    // No further check is needed: a receipt exists only after the service has reported the
    // channel's hash.
    job.view.state = "current";
    job.view.current = channel.version;
    job.view.error.clear();
  } else {
    // Clears the receipt of an earlier update, which would otherwise stand beside the new error.
    job.view.receipt.reset();
    job.view.state = errors::Is(receipt.error(), vpn::ErrProtectedUpdater()) ? "blocked" : "error";
    job.view.error = receipt.error().Message();
  }
  eventLocked("runtime-upgrade", id, job.view.state);
  if (!receipt) return errors::Fail(receipt.error());
  return job.view;
}

// Called without mu_, since the updater alone may take up to three minutes. The updater is
// resolved before elevation, so a connection without an acceptable one fails before anything is
// elevated.
Result<vpn::RuntimeUpgradeReceipt> App::elevateRuntimeUpdate(std::string_view profile, const std::string& folder,
                                                             const accessupdate::Channel& channel) {
  const std::string sid = TV_TRY(windowssecurity::CurrentUserSID());
  auto before = controlStatus(profile);
  if (before.error) return errors::Fail(*before.error);
  const std::string updater = TV_TRY(runtimeUpdater(profile, before.value));
  const std::vector<std::string> args = {"runtime-stage", "--profile", std::string(profile), "--owner-sid", sid,
                                         "--release", folder + "/runtime-channel.json", "--binary",
                                         folder + "/" + accessupdate::ArtifactName(channel)};
  auto ran = elevateUpdater(updater, args, kUpdaterWait);
  if (!ran) {
    // The limit applies to the waiting, and the updater may still be at work. This case has its
    // own message, which tells the user not to start it again.
    if (errors::Is(ran.error(), ErrElevationTimeout())) {
      return errors::Fail(errors::New("网络升级仍在运行；不要重放，请核对服务"));
    }
    return errors::Fail(errors::Wrap("系统升级授权未完成", ran.error()));
  }
  if (*ran != 0) return errors::Fail(errors::New("受保护更新器未提交；请检查连接与回滚记录"));
  auto after = controlStatus(profile);
  if (after.error) return errors::Fail(*after.error);
  // Exit code 0 is not enough: the service is asked again and must report the hash of the new
  // binary.
  if (after.value.RuntimeSHA256 != channel.sha256) return errors::Fail(errors::New("系统服务尚未运行签名组件"));
  // Put together here from the verified channel and the second status reply, not from output of
  // the updater.
  vpn::RuntimeUpgradeReceipt receipt;
  receipt.Schema = "corvane.runtime-upgrade/v1";
  receipt.Profile = std::string(profile);
  receipt.State = "committed";
  receipt.Version = channel.version;
  receipt.Sequence = channel.sequence;
  receipt.BinarySHA256 = channel.sha256;
  receipt.Session = after.value.SessionID;
  receipt.SessionPolicy = after.value.SessionPolicy;
  return receipt;
}

}  // namespace tarnvex::vpndesktop
