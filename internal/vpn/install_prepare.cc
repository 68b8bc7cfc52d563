/*
 * Takes a profile from nothing to a running enrollment service, and after approval to an installed
 * and optionally connected manager. Preparation finds or registers the engine service, reads the
 * enrollment request from the state folder, binds the service to its enrollment command, starts it
 * and probes it until it answers with that same request; the prepared manager comes last. Approval
 * checks the owner and the server pin, then offers and activates the profile, or verifies one
 * already in place and completes what an interrupted run left. Progress is read back from files
 * and from the engine's command line, so both can be run again after a cut.
 */
#include "internal/vpn/install_prepare.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/identity/bundle.h"
#include "internal/platform/fileops.h"
#include "internal/platform/runnable.h"
#include "internal/profile/control_pipe.h"
#include "internal/vpn/enrollment_service.h"
#include "internal/vpn/install_steps.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpn/manager.h"
#include "internal/vpn/prepared_manager.h"
#include "internal/vpn/service_handler.h"
#include "internal/windowssecurity/path.h"
#include "internal/windowssecurity/process.h"
#include "internal/windowsipc/pipe.h"

namespace tarnvex::vpn {

namespace {

using namespace std::chrono_literals;
using errors::Fail;
using errors::New;

// While the service is not starved of the CPU, calls that fail at once are repeated for about 5 s,
// some 33 rounds. Calls that each use up their 2 s end at roughly 2, 4.15 and 6.3 s, so the third
// is the last.
constexpr auto kProbeWindow = 5s;
constexpr auto kProbeEvery = 150ms;
constexpr auto kProbeCall = 2s;
constexpr auto kPoll = 100ms;
constexpr auto kResumeStopWait = 15s;
constexpr auto kRepairStopWait = 5s;
constexpr auto kConnectWait = 20s;
constexpr std::size_t kMaxStateFile = 65536;

// Texts that end in a colon are prefixes to which Guidance appends the cause; the others are
// complete messages and are returned alone.
constexpr std::string_view kMissingService =
    "入网申请服务注册不可用；恢复不会重新生成身份，请检查安装日志和原服务注册";
constexpr std::string_view kUnreadableRequest = "原入网申请文件不可读取；不会重新生成身份";
constexpr std::string_view kOtherIdentity = "申请服务返回的身份与原申请不一致；已停止，不会重建身份";
constexpr std::string_view kNotStopping = "申请服务未停止，已停止自动恢复；不会终止其他隧道或重放安装";
constexpr std::string_view kAfterRepair =
    "申请服务自动恢复后仍未通过检查，已停止重试；请保留原申请并检查组件与安装日志：";
constexpr std::string_view kSecuritySoftware =
    "Windows 报告申请组件被安全软件拦截，已停止自动恢复；请核对检测记录和官方安装包，保留原连接和身份：";
constexpr std::string_view kStartFailure =
    "本机申请服务未能启动，已停止自动恢复；请检查安装日志和安全软件隔离记录，不要删除原连接或重新申请邀请：";

// Holds a reference, so it must be declared after the manager it closes: locals are destroyed in
// reverse order, and the close then happens while the manager still exists.
struct ManagerCloser {
  scm::Manager& m;
  ~ManagerCloser() { (void)m.Close(); }
};

Error Guidance(std::string_view text, const Error& cause) {
  return errors::WrapText(std::string(text) + cause.Message(), cause);
}

// Polls `svc` every 100 ms for at most `limit` until it is stopped; the last
// status seen.
Result<scm::Status> WaitStopped(scm::Service& svc, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    scm::Status st = TV_TRY(svc.QueryStatus());
    // Running out of time is not an error here. The caller has to look at the returned state,
    // which may still be running or stop pending.
    if (st.state == scm::State::kStopped || std::chrono::steady_clock::now() >= until) return st;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

// Passes success through and puts advice in front of a failure, chosen by its Windows code.
// Preparation and repair both send their start results through it, so a blocked component reads
// the same from either.
Result<void> windowsEnrollmentStartFailure(const Result<void>& err) {
  if (err) return {};
  const std::uint32_t code = err.error().WinCode();
  if (code == scm::kErrVirusInfected || code == 226) return Fail(Guidance(kSecuritySoftware, err.error()));
  return Fail(Guidance(kStartFailure, err.error()));
}

// Allows one repair and at most two probes. An error that `repairable` rejects is returned
// unchanged, a failed repair ends the check without a second probe, and a second failed probe is
// final even if it is of the repairable kind.
Result<void> checkEnrollmentReadiness(const std::function<Result<void>()>& probe,
                                      const std::function<Result<void>()>& repair,
                                      const std::function<bool(const Error&)>& repairable) {
  auto first = probe();
  if (first) return {};
  if (!repairable(first.error())) return first;
  TV_CHECK(repair());
  auto second = probe();
  if (second) return {};
  return Fail(Guidance(kAfterRepair, second.error()));
}

Result<void> ensureWindowsEnrollmentReady(scm::Service& engine, std::string_view profile, std::string_view owner,
                                          const EnrollmentRequest& expected) {
  // Computed once, as the probe compares it with each answer it gets.
  const std::string expected_fp = BundleFingerprint(expected.client);
  auto probe = [&]() -> Result<void> {
    // The window counts the time the service could run: on a starved
    // machine its start takes longer, and a probe that gives up restarts it.
    auto st = engine.QueryStatus();
    platform::RunnableDeadline until(kProbeWindow, st ? static_cast<pid_t>(st->process_id) : 0);
    for (;;) {
      auto view = WindowsEnrollmentControlContext({}, profile, "", std::chrono::steady_clock::now() + kProbeCall);
      if (view) {
        // An answer is not enough: nonce and client fingerprint must both be those of the request
        // on disk. A mismatch ends the probe at once and is not repairable, so the service is not
        // restarted over it.
        if (view->request.nonce != expected.nonce || BundleFingerprint(view->request.client) != expected_fp)
          return Fail(New(std::string(kOtherIdentity)));
        return {};
      }
      // A call that ran out is asked again while the window lasts: its own
      // bound is of the clock, and a service starved of the CPU (whose wait
      // the window counts) may answer the next one. A hung one (stopped,
      // or spinning) runs the window out.
      const bool again = errors::Is(view.error(), ErrWindowsEnrollmentNotRunning()) ||
                         errors::Is(view.error(), windowsipc::ErrTimeout());
      if (!again || until.Passed()) return Fail(view.error());
      std::this_thread::sleep_for(kProbeEvery);
    }
  };
  auto repair = [&]() -> Result<void> {
    scm::Config config = TV_TRY(engine.QueryConfig());
    // Account and command line are checked before any control is sent, so a repair stops and
    // starts only a service bound to this profile and owner.
    if (config.ServiceStartName != engineAccountName(profile))
      return Fail(New("unexpected enrollment service identity"));
    TV_CHECK(windowsEnrollmentStartFailure(validateWindowsEnrollmentCommand(config.BinaryPathName, profile, owner)));
    scm::Status st = TV_TRY(engine.QueryStatus());
    if (st.state != scm::State::kStopped) {
      auto sent = engine.SendControl(scm::Control::kStop);
      // A refused stop is tolerated when the service was already stopping; the wait below then
      // covers that earlier stop.
      if (!sent && st.state != scm::State::kStopPending) return Fail(sent.error());
      st = TV_TRY(WaitStopped(engine, kRepairStopWait));
      if (st.state != scm::State::kStopped) return Fail(New(std::string(kNotStopping)));
    }
    return windowsEnrollmentStartFailure(engine.Start());
  };
  // Narrower than the probe's retry test: a time-out alone is asked again within the window but
  // does not lead to a restart.
  return checkEnrollmentReadiness(
      probe, repair, [](const Error& e) { return errors::Is(e, ErrWindowsEnrollmentNotRunning()); });
}

// With `recovery` set nothing is created: a missing service or one still on its bootstrap command
// is refused, and a running service is stopped and started afresh. Without it, missing pieces are
// made and a running service is left running.
Result<void> installWindowsPrepare(std::string_view profile, std::string_view owner, bool recovery) {
  std::string exe = TV_TRY(windowsInstallerExecutable());
  const std::string path = TV_TRY(windowsConfigPath(profile));
  struct stat st{};
  // Only a definite "no such file" lets preparation go on. A dangling link counts as present
  // because lstat does not follow it, and any other lookup failure also stops here.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return Fail(New("profile is already installed"));
  if (!interactiveOwnerSid(owner)) return Fail(New("interactive Owner SID required"));

  auto manager = TV_TRY(scm::Connect());
  ManagerCloser closer{*manager};
  const std::string name = serviceNameFor(profile, "engine");
  auto opened = manager->OpenService(name);
  if (!opened) {
    // A failure other than "does not exist", such as denied access, must not be taken for an
    // absent service, or a second registration would be attempted.
    if (recovery || !scm::IsWinError(opened.error(), scm::kErrServiceDoesNotExist))
      return Fail(New(std::string(kMissingService)));
    const std::string state_dir = TV_TRY(windowsStateDirectory(profile));
    const std::string prepared = TV_TRY(windowsPreparationPath(profile));
    struct stat kept{};
    // Both the state folder and the preparation record must be there to reuse an identity; with
    // either one absent the profile takes the bootstrap path.
    if (::lstat(state_dir.c_str(), &kept) == 0 && ::lstat(prepared.c_str(), &kept) == 0) {
      // The services of a prepared profile were removed and its identity
      // kept: its owner prepares it again with that identity and request.
      windowsPreparation record = TV_TRY(readWindowsPreparation(profile));
      if (record.owner != owner) return Fail(New("本机组件已绑定其他身份或程序，已停止准备"));
      (void)TV_TRY(registerWindowsEngineService(*manager, profile, exe));
    } else {
      (void)TV_TRY(InstallWindowsBootstrap(profile, owner));
    }
    // Both branches discard what registration returned and open the service by name, so the code
    // below works on one handle whichever way it was made.
    opened = manager->OpenService(name);
    if (!opened) return Fail(opened.error());
  }
  scm::Service& engine = **opened;
  scm::Config config = TV_TRY(engine.QueryConfig());
  if (config.ServiceStartName != engineAccountName(profile)) return Fail(New("unexpected enrollment service identity"));
  const std::string bootstrap_line = serviceCommandLine(exe, "bootstrap", profile);
  // An exact match, executable path included: a bootstrap service registered for another path is
  // not recognised and fails the binding check below.
  const bool bootstrap = config.BinaryPathName == bootstrap_line;
  if ((!bootstrap && !validateWindowsEnrollmentCommand(config.BinaryPathName, profile, owner)) ||
      (recovery && bootstrap))
    return Fail(New("enrollment service already bound differently"));

  const std::string state_dir = TV_TRY(windowsStateDirectory(profile));
  auto request_text = platform::ReadFileBounded(state_dir + "/request.json", kMaxStateFile);
  if (!request_text && bootstrap && request_text.error().Errno() == ENOENT) {
    // A bootstrap that ended without putting its request in place (cut
    // short, or failed) runs again; it keeps the identity it may already
    // have made. A request lost after a bootstrap that completed is never
    // made again.
    scm::Status last = TV_TRY(engine.QueryStatus());
    // Example: stopped with both exit codes 0 means the bootstrap completed, so the absent request
    // is an error further down. Stopped with exit code 1, or not stopped at all, leads to another
    // run.
    if (last.state != scm::State::kStopped || last.win32_exit_code != 0 || last.service_specific_exit_code != 0) {
      // A preparation cut short before the bootstrap started may not have
      // made the identity folder, or not handed it to the engine account.
      const std::string engine_sid =
          TV_TRY(windowssecurity::ResolveAccountSID(engineAccountName(profile)));
      TV_CHECK(makeWindowsIdentityFolder(state_dir, engine_sid));
      (void)TV_TRY(runWindowsBootstrap(engine, state_dir));
      request_text = platform::ReadFileBounded(state_dir + "/request.json", kMaxStateFile);
    }
  }
  if (!request_text) return Fail(New(std::string(kUnreadableRequest)));
  identity::Bundle local = TV_TRY(engineLocalBundle(profile));
  // The request is parsed against the fingerprint of the local identity, which ties the file to
  // the keys now in the state folder.
  EnrollmentRequest request = TV_TRY(ParseEnrollmentRequest(*request_text, BundleFingerprint(local)));

  scm::Status status = TV_TRY(engine.QueryStatus());
  if (status.state == scm::State::kRunning) {
    if (!recovery) {
      // The command line stays as queried and only the start type changes, so the live service
      // keeps serving while it is probed.
      config.StartType = scm::kStartAutomatic;
      TV_CHECK(engine.ChangeConfig(config));
      TV_CHECK(ensureWindowsEnrollmentReady(engine, profile, owner, request));
      return ensureWindowsPreparedManager(profile, owner, request);
    }
    TV_CHECK(engine.SendControl(scm::Control::kStop));
    status = TV_TRY(WaitStopped(engine, kResumeStopWait));
  }
  // Also catches a stop that outlasted its 15 s wait and the in-between states such as start
  // pending.
  if (status.state != scm::State::kStopped) return Fail(New("enrollment service must be stopped"));
  // The switch to the enrollment command must precede the start, since the manager launches
  // whatever command is registered at that moment. The other fields keep their queried values.
  config.BinaryPathName = serviceCommandLine(exe, "enrollment", profile, owner);
  config.StartType = scm::kStartAutomatic;
  TV_CHECK(engine.ChangeConfig(config));
  TV_CHECK(windowsEnrollmentStartFailure(engine.Start()));
  // A successful start shows only that the process came up. The prepared manager is set up after
  // the service has answered with the expected identity.
  TV_CHECK(ensureWindowsEnrollmentReady(engine, profile, owner, request));
  return ensureWindowsPreparedManager(profile, owner, request);
}

namespace {

// An approval killed between the offer and the activation leaves the
// profile file in place and the engine service in its enrollment kind; the
// rerun finds the profile installed and finishes the activation first.
Result<void> FinishInterruptedActivation(std::string_view profile, std::string_view owner) {
  // Lives outside the block so that the service and manager handles are closed before the engine
  // is taken down and activated.
  bool enrolling = false;
  {
    auto manager = TV_TRY(scm::Connect());
    ManagerCloser closer{*manager};
    auto engine = manager->OpenService(serviceNameFor(profile, "engine"));
    if (!engine) {
      if (scm::IsWinError(engine.error(), scm::kErrServiceDoesNotExist)) return {};
      return Fail(engine.error());
    }
    scm::Config config = TV_TRY((*engine)->QueryConfig());
    // Any other command line, such as that of an engine already activated, gives false and leaves
    // nothing to finish.
    enrolling = static_cast<bool>(validateWindowsEnrollmentCommand(config.BinaryPathName, profile, owner));
    (void)(*engine)->Close();
  }
  if (!enrolling) return {};
  TV_CHECK(windowsEngineService(profile, "down"));
  return InstallWindowsActivate(profile);
}

}  // namespace

// Retries the status query for up to 20 s, then sends "up" once. A failed "up" is returned as it
// is, because by then the manager is answering and waiting would not help.
Result<void> windowsWaitAndConnect(std::string_view profile) {
  const std::string pipe = controlPipeName(profile);
  const auto until = std::chrono::steady_clock::now() + kConnectWait;
  std::string last;
  while (std::chrono::steady_clock::now() < until) {
    auto status = ManagedControl(pipe, "status");
    if (!status.error) {
      auto up = ManagedControl(pipe, "up");
      if (up.error) return Fail(*up.error);
      return {};
    }
    last = status.error->Message();
    std::this_thread::sleep_for(kPoll);
  }
  return Fail(New("installed manager did not become available: " + last));
}

Result<void> installWindowsApproved(std::string_view profile, std::string_view owner, bool connect) {
  std::string exe = TV_TRY(windowsInstallerExecutable());
  const std::string state_dir = TV_TRY(windowsStateDirectory(profile));
  // Read before anything is changed, since both branches depend on it: a new installation passes
  // it to the offer, and an existing one must already hold the same pin.
  std::string pin = TV_TRY(platform::ReadFileBounded(state_dir + "/server-fingerprint.txt", kMaxStateFile));
  if (!identity::ValidHex(pin, 32)) return Fail(New("approved server pin missing"));
  const std::string path = TV_TRY(windowsConfigPath(profile));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(errors::PathError("lstat", path, errno));
    {
      auto manager = TV_TRY(scm::Connect());
      ManagerCloser closer{*manager};
      auto engine = TV_TRY(manager->OpenService(serviceNameFor(profile, "engine")));
      scm::Config config = TV_TRY(engine->QueryConfig());
      // The enrollment command names its owner, so approval for a different account stops here
      // with the engine still untouched.
      if (!validateWindowsEnrollmentCommand(config.BinaryPathName, profile, owner))
        return Fail(New("approved installation Owner differs from enrollment"));
      (void)engine->Close();
    }
    TV_CHECK(windowsEngineService(profile, "down"));
    // The offer comes before the activation. If the run is cut between them, the next one finds
    // the profile file and takes the branch below, which completes the activation.
    TV_CHECK(InstallWindowsOffer(profile, owner, pin));
    TV_CHECK(InstallWindowsActivate(profile));
    if (connect) return windowsWaitAndConnect(profile);
    return {};
  }
  InstalledProfile installed = TV_TRY(readWindowsRuntimeMode(path, profile, false));
  identity::Bundle local = TV_TRY(engineLocalBundle(profile));
  // Owner, local identity and server pin must all agree before an existing profile is continued;
  // one difference is enough to refuse it.
  if (installed.config.windows_owner_sid != owner || installed.config.local_identity != BundleFingerprint(local) ||
      BundleFingerprint(installed.pin) != pin)
    return Fail(New("existing profile does not match approved Owner and identities"));
  TV_CHECK(FinishInterruptedActivation(profile, owner));
  auto manager = TV_TRY(scm::Connect());
  ManagerCloser closer{*manager};
  auto service = TV_TRY(manager->OpenService(serviceNameFor(profile, "manager")));
  scm::Config config = TV_TRY(service->QueryConfig());
  // Starts with the quote that closes the executable path. In "C:\a.exe" followed by the marker,
  // that quote is at index 9, so the path is the 8 characters from index 1.
  const std::string marker = "\" _windows-service --kind manager --profile " + std::string(profile);
  const std::string& line = config.BinaryPathName;
  auto at = line.find(marker);
  // The marker must occur once and follow an opening quote. For profile "corp", a line ending in
  // "corp2" still matches the marker but leaves "2" as the rest, which the next check refuses.
  bool shaped = at != std::string::npos && line.find(marker, at + 1) == std::string::npos && at > 0 &&
                line.front() == '"';
  std::string_view rest = shaped ? std::string_view(line).substr(at + marker.size()) : std::string_view();
  if (!shaped || !(rest.empty() || rest == " --auto-up") ||
      !(config.ServiceStartName.empty() || config.ServiceStartName == scm::kLocalSystem))
    return Fail(New("unexpected installed manager service"));
  // The path is checked before the start below, because the service would run it as LocalSystem;
  // an empty account name means the same account.
  TV_CHECK(windowssecurity::TrustedSystemPath(std::string_view(line).substr(1, at - 1)));
  scm::Status status = TV_TRY(service->QueryStatus());
  // A manager that is already running or starting is left alone, so repeating an approval does not
  // interrupt it.
  if (status.state == scm::State::kStopped) TV_CHECK(service->Start());
  (void)service->Close();
  if (connect) return windowsWaitAndConnect(profile);
  return {};
}

}  // namespace tarnvex::vpn
