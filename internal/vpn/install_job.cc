/*
 * Runs one installation action as a short-lived LocalSystem service and brings its result back to
 * the caller. The caller's side prepares the log folder, registers a service whose command line
 * carries profile, owner and action, starts it and polls until it stops. The service's side checks
 * those values again, runs the action on a second thread while it answers the service manager, and
 * leaves an exit code and an error file. The two sides share no memory, so both must build the
 * service name and log path with the same helpers.
 */
#include "internal/vpn/install_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <set>
#include <thread>

#include "internal/platform/accounts.h"
#include "internal/platform/fileops.h"
#include "internal/platform/security.h"
#include "internal/platform/sid.h"
#include "internal/vpn/install_prepare.h"
#include "internal/vpn/install_removal.h"
#include "internal/vpn/install_repair.h"
#include "internal/vpn/install_steps.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpn/prepared_manager.h"
#include "internal/profile/runtime_config.h"
#include "internal/windowssecurity/acl.h"
#include "internal/windowssecurity/path.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpn {

namespace {

using namespace std::chrono_literals;
using errors::Fail;
using errors::New;

// Limits only the caller's wait after the start; a job that takes longer is neither stopped nor
// deleted.
constexpr auto kJobLimit = 90s;

// Must agree with the choice in Execute, which falls back to approved: a name added here alone
// would run that action.
bool KnownAction(std::string_view action) {
  return action == "prepare" || action == "resume" || action == "approved" || action == "repair" ||
         action == "remove";
}

// One name per profile whatever the action, so two actions on a profile cannot be registered at
// once.
std::string JobServiceName(std::string_view profile) { return std::string(kInstallerServicePrefix) + std::string(profile); }

// Only the path is quoted. The other values go in bare and must have passed
// validateWindowsInstallationJob first.
std::string JobCommandLine(std::string_view exe, std::string_view profile, std::string_view owner,
                           std::string_view action) {
  return "\"" + std::string(exe) + "\" _windows-install-service --profile " + std::string(profile) +
         " --owner-sid " + std::string(owner) + " --action " + std::string(action);
}

// The job error file, replaced whole: the administrators' and readable by
// the owner the job ran for.
void WriteJobLog(const std::string& path, std::string_view owner, std::string_view text) {
  auto security = platform::ParseSddl("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GR;;;" + std::string(owner) + ")");
  // When the access list cannot be parsed or the write with it fails, the text is written with the
  // mode alone, so the job's error is not lost.
  if (security && platform::WriteFileAtomic(path, text, {.mode = 0640, .security = &*security})) return;
  (void)platform::WriteFileAtomic(path, text, {.mode = 0640});
}

// The owner an existing job error file was written for: the ordinary account
// its access list lets read it; none when there is no such file.
std::optional<std::string> JobLogOwner(const std::string& path) {
  auto security = platform::ReadSecurity(path);
  if (!security) return std::nullopt;
  for (const platform::Ace& ace : security->dacl) {
    if (ace.type != platform::AceType::kAllow) continue;
    // Entries whose SID has no uid, or uid 0, are passed over; the first other one is taken as the
    // owner.
    if (auto uid = platform::UidForSid(ace.sid); uid && *uid != 0) return ace.sid.String();
  }
  return std::nullopt;
}

// The owner a profile is recorded for: its installed profile's, else its
// preparation record's; none when neither can be read.
std::optional<std::string> ProfileOwner(std::string_view profile) {
  if (auto path = windowsConfigPath(profile)) {
    if (auto installed = readWindowsRuntimeMode(*path, profile, true)) return installed->config.windows_owner_sid;
  }
  if (auto record = readWindowsPreparationRecord(profile)) return record->owner;
  return std::nullopt;
}

// The log folder: full access for LocalSystem and the administrators, also
// on everything made in it. Every owner a job ran for may pass through it to
// the files of their own runs, and keeps that passage when a job of another
// owner runs; nobody else may list it.
Result<void> shareInstallLogs(const std::string& logs, std::string_view owner) {
  // Read first because the list is rebuilt from nothing below: an owner not collected here would
  // lose passage.
  const platform::SecurityDescriptor current = TV_TRY(platform::ReadSecurity(logs));
  std::set<std::string> owners = {std::string(owner)};
  for (const platform::Ace& ace : current.dacl) {
    // Inherit-only entries concern what is made in the folder, not the folder itself, so they give
    // no passage to carry over.
    if (ace.type != platform::AceType::kAllow || (ace.flags & platform::kInheritOnly)) continue;
    if (current.owner && ace.sid == *current.owner) continue;
    if (auto uid = platform::UidForSid(ace.sid); uid && *uid != 0) owners.insert(ace.sid.String());
  }
  std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  // These entries have no inheritance flags, so they open the folder but not its files. If A has
  // passage and a job runs for B, the new list names the system, the administrators, A and B; the
  // set keeps a returning owner from being listed twice.
  for (const std::string& sid : owners) sddl += "(A;;GX;;;" + sid + ")";
  return windowssecurity::setWindowsACL(logs, sddl);
}

}  // namespace

Result<void> validateWindowsInstallationJob(std::string_view profile, std::string_view owner,
                                            std::string_view action) {
  if (!ValidProfileName(profile) || !KnownAction(action))
    return Fail(New("invalid fixed Windows installation action"));
  if (!interactiveOwnerSid(owner)) return Fail(New("interactive Owner SID required"));
  return {};
}

std::string installLogsDirectory(std::string_view exe) {
  std::string_view dir = exe.substr(0, exe.find_last_of('/'));
  return std::string(dir) + "/install-logs";
}

// "corp" and "repair" give "corp-repair.service.err.log", so each action keeps its own last
// result.
std::string jobErrorFile(std::string_view logs, std::string_view profile, std::string_view action) {
  return std::string(logs) + "/" + std::string(profile) + "-" + std::string(action) + ".service.err.log";
}

// Puts the owner before the suffix: "corp-repair.service.err.log" becomes
// "corp-repair.<owner>.service.err.log". The suffix is cut by length without a look at it, so
// `log` must come from jobErrorFile.
std::string accountErrorFile(std::string_view log, std::string_view owner) {
  constexpr std::string_view suffix = ".service.err.log";
  std::string_view base = log.substr(0, log.size() - suffix.size());
  return std::string(base) + "." + std::string(owner) + std::string(suffix);
}

Result<void> InstallWindowsViaSystemJob(std::string_view profile, std::string_view owner, std::string_view action) {
  TV_CHECK(validateWindowsInstallationJob(profile, owner, action));
  std::string exe = TV_TRY(windowsInstallerExecutable());
  return runInstallationJob(scm::DefaultConnector(), exe, profile, owner, action, kJobLimit);
}

Result<void> runInstallationJob(scm::Connector& connector, std::string_view exe, std::string_view profile,
                                std::string_view owner, std::string_view action, std::chrono::milliseconds limit) {
  TV_CHECK(validateWindowsInstallationJob(profile, owner, action));
  const std::string logs = installLogsDirectory(exe);
  TV_CHECK(platform::MkdirAll(logs, 0755));
  TV_CHECK(shareInstallLogs(logs, owner));
  // Comes after the access list is set, so the folder is judged in its final state, and before any
  // service is registered.
  TV_CHECK(windowssecurity::TrustedSystemPath(logs));

  auto manager = TV_TRY(connector.Connect());
  // Closes the manager on every return from here on, including those hidden in TV_TRY and
  // TV_CHECK.
  struct Closer {
    scm::Manager& m;
    ~Closer() { (void)m.Close(); }
  } closer{*manager};
  const std::string name = JobServiceName(profile);
  auto existing = manager->OpenService(name);
  // A registered job blocks a new one in whatever state it is, which makes the service name a lock
  // for the profile.
  if (existing) {
    (void)(*existing)->Close();
    return Fail(New("installation job already exists; inspect its status before retrying"));
  }
  // Only this error means the name is free; after another failure it is unknown whether a job
  // exists.
  if (!scm::IsWinError(existing.error(), scm::kErrServiceDoesNotExist)) return Fail(existing.error());
  scm::Config config;
  config.StartType = scm::kStartManual;
  config.ErrorControl = scm::kErrorControlIgnore;
  config.BinaryPathName = JobCommandLine(exe, profile, owner, action);
  config.ServiceStartName = std::string(scm::kLocalSystem);
  config.DisplayName = "Corvane fixed installation " + std::string(profile);
  auto job = TV_TRY(manager->CreateService(name, config));

  auto started = job->Start();
  if (!started) {
    auto st = job->QueryStatus();
    // Deleted only when it is known to be stopped. Otherwise the registration stays, and the next
    // attempt is told to inspect it.
    if (st && st->state == scm::State::kStopped) (void)job->Delete();
    return started;
  }
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    scm::Status st = TV_TRY(job->QueryStatus());
    if (st.state == scm::State::kStopped) {
      // Deleted before the exit codes are judged, so a failed action frees the name for a retry
      // just as a successful one does.
      TV_CHECK(job->Delete());
      (void)job->Close();
      if (st.win32_exit_code != 0 || st.service_specific_exit_code != 0) {
        // The shared error file when the job wrote it for this owner, else
        // the owner's own.
        std::string log = jobErrorFile(logs, profile, action);
        // Follows the choice Execute makes: if the shared file was written for A and this job ran
        // for B, the message points to B's own file.
        if (auto written = JobLogOwner(log); written && *written != owner) log = accountErrorFile(log, owner);
        return Fail(errors::Errorf("fixed installation failed ({}/{}); inspect {}", st.win32_exit_code,
                                   st.service_specific_exit_code, log));
      }
      return {};
    }
    // Tested after the status, so a job that stopped just at the limit is still reported by its
    // result.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(100ms);
  }
  return Fail(New("installation job still running; inspect status before retrying"));
}

const InstallationActions& defaultInstallationActions() {
  static const InstallationActions actions = {
      .prepare = [](std::string_view p, std::string_view o) { return installWindowsPrepare(p, o, false); },
      .resume = [](std::string_view p, std::string_view o) { return installWindowsPrepare(p, o, true); },
      .approved = [](std::string_view p, std::string_view o) { return installWindowsApproved(p, o, true); },
      .repair = [](std::string_view p, std::string_view o) { return RepairWindowsInstalled(p, o); },
      .remove = [](std::string_view p, std::string_view o) { return UninstallWindowsProfile(p, o); },
  };
  return actions;
}

scm::ExitCode windowsInstallationJob::Execute(scm::ServiceContext& ctx) {
  (void)ctx.SetStatus(scm::State::kStartPending);
  (void)ctx.SetStatus(scm::State::kRunning, 0);
  // The fallback is reached by "approved" alone, because RunWindowsInstallationJob has already
  // refused unknown names.
  const InstallationAction* run = &actions->approved;
  if (action == "prepare") run = &actions->prepare;
  if (action == "resume") run = &actions->resume;
  if (action == "repair") run = &actions->repair;
  if (action == "remove") run = &actions->remove;

  std::stop_source done;
  std::promise<Result<void>> promise;
  auto outcome = promise.get_future();
  // The action runs here so that the calling thread stays free to answer the service manager. The
  // result is set before the stop is requested, so it is ready when that request ends the loop.
  std::thread task([&] {
    promise.set_value((*run)(profile, owner));
    done.request_stop();
  });
  for (;;) {
    auto request = ctx.NextRequest(done.get_token());
    if (!request) break;
    // Other controls are taken and ignored; a stop request does not cut an action short halfway.
    if (*request == scm::Control::kInterrogate) (void)ctx.SetStatus(scm::State::kRunning, 0);
  }
  // Waits for the action should the loop have ended earlier, so the locals the thread refers to
  // outlive it.
  Result<void> result = outcome.get();
  task.join();
  if (!result) {
    // A job refused for an account that is not the profile's owner leaves
    // the error file another account's job wrote to that account: its own
    // failure goes to a file of its own.
    std::string target = log;
    // With a file left for A and a failed job for B, the shared file is replaced if the profile is
    // recorded for B; if it is recorded for A or for nobody, B's error goes to B's own file.
    if (auto previous = JobLogOwner(log); previous && *previous != owner) {
      if (auto recorded = ProfileOwner(profile); !recorded || *recorded != owner) target = accountErrorFile(log, owner);
    }
    WriteJobLog(target, owner, result.error().Message() + "\n");
    return {false, 1};
  }
  // Emptied on success, so that an earlier error is not taken for this run's.
  WriteJobLog(log, owner, "");
  return {false, 0};
}

Result<void> RunWindowsInstallationJob(std::string_view profile, std::string_view owner, std::string_view action) {
  TV_CHECK(validateWindowsInstallationJob(profile, owner, action));
  auto user = windowssecurity::CurrentUserSID();
  // An account that cannot be read is refused like a wrong one.
  if (!user || *user != platform::kLocalSystemSid) return Fail(New("fixed installation service requires SYSTEM"));
  auto service = scm::IsService();
  if (!service || !*service) return Fail(New("fixed installation service requires SCM"));
  std::string exe = TV_TRY(windowsInstallerExecutable());
  const std::string logs = installLogsDirectory(exe);
  // The folder is not made here: the caller's side created it and set its access before
  // registering the job.
  TV_CHECK(windowssecurity::TrustedSystemPath(logs));
  windowsInstallationJob job{.profile = std::string(profile),
                             .owner = std::string(owner),
                             .action = std::string(action),
                             .log = jobErrorFile(logs, profile, action)};
  // The job is captured by reference and lives in this frame, which lasts until RunService
  // returns.
  return scm::RunService(JobServiceName(profile), [&job](scm::ServiceContext& ctx) { return job.Execute(ctx); });
}

}  // namespace tarnvex::vpn
