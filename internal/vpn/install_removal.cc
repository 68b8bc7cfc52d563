/*
 * Takes a profile's two services out of the service manager and then sets its profile file aside.
 * UninstallWindowsProfile picks the route: with a profile file it validates the decoded
 * configuration first, without one it turns to the prepared record. Both routes meet in
 * RemoveProfileServices, which inspects both registrations before it stops or deletes either, so a
 * refused check leaves the services as they were. The file is moved last, once both names are
 * gone, so a run that failed earlier can be repeated from the same configuration.
 */
#include "internal/vpn/install_removal.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "internal/platform/fileops.h"
#include "internal/scm/scm.h"
#include "internal/vpn/install_job.h"
#include "internal/vpn/install_repair.h"
#include "internal/vpn/install_steps.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpn/enrollment_service.h"
#include "internal/vpn/prepared_manager.h"
#include "internal/vpn/service_handler.h"
#include "internal/windowssecurity/path.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpn {

namespace {

using namespace std::chrono_literals;
using errors::Fail;
using errors::New;

constexpr auto kStopWait = 20s;
constexpr auto kDeleteWait = 5s;

// Waits until the manager no longer knows `name`.
Result<void> WaitGone(scm::Manager& m, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + kDeleteWait;
  for (;;) {
    auto opened = m.OpenService(name);
    if (!opened && scm::IsWinError(opened.error(), scm::kErrServiceDoesNotExist)) return {};
    // The handle is given back at once: Windows keeps a deleted service listed while a handle to
    // it is open, so this poll would otherwise hold up the removal it waits for.
    if (opened) {
      (void)(*opened)->Close();
    } else if (!scm::IsWinError(opened.error(), scm::kErrServiceMarkedForDelete)) {
      return Fail(opened.error());
    }
    // Tested after the lookup, so a name that is already gone succeeds on the first pass without a
    // pause.
    if (std::chrono::steady_clock::now() >= until)
      return Fail(New("service deletion is pending; configuration retained, close service inspection tools and retry"));
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

Result<void> stopAndDeleteProfileService(scm::Service& svc) {
  scm::Status st = TV_TRY(svc.QueryStatus());
  if (st.state != scm::State::kStopped) {
    auto sent = svc.SendControl(scm::Control::kStop);
    // The service may stop on its own between the query and this request. That refusal passes, and
    // the loop below still has to see the stopped state.
    if (!sent && !scm::IsWinError(sent.error(), scm::kErrServiceNotActive)) return Fail(sent.error());
    const auto until = std::chrono::steady_clock::now() + kStopWait;
    for (;;) {
      st = TV_TRY(svc.QueryStatus());
      if (st.state == scm::State::kStopped) break;
      if (std::chrono::steady_clock::now() >= until)
        return Fail(New("profile service has not stopped; configuration retained"));
      std::this_thread::sleep_for(100ms);
    }
  }
  // Reached only from the stopped state. The close that follows matters to WaitGone, which cannot
  // see the name disappear while this handle is open.
  TV_CHECK(svc.Delete());
  return svc.Close();
}

Result<void> validateWindowsRemovalConfig(std::string_view profile, std::string_view owner,
                                          const std::string& machine_dir, const RuntimeConfig& config) {
  TV_CHECK(validateWindowsInstallationJob(profile, owner, "remove"));
  // The state folder is compared as text with the one path the installer builds: machine folder
  // "/m" and profile "office" allow only "/m/office-state".
  if (config.mode != kModeClient || config.key_store != kKeyStorePlatform || config.windows_owner_sid != owner ||
      config.local_identity.empty() || config.windows_engine_sid.empty() ||
      config.state_dir != machine_dir + "/" + std::string(profile) + "-state")
    return Fail(New("installed profile does not match this Owner and fixed service identity"));
  return {};
}

namespace {

struct ManagerCloser {
  scm::Manager& m;
  ~ManagerCloser() { (void)m.Close(); }
};

// Stops and deletes the profile's manager and engine services (the manager
// first) once both registrations passed their checks; `engine_sid`, when
// set, is the engine account the profile was made for.
Result<void> RemoveProfileServices(scm::Manager& manager, std::string_view profile,
                                   const std::function<Result<void>(std::string_view)>& engine_command,
                                   const std::string& engine_sid) {
  // Index 0 is the manager and index 1 the engine. The account checks, the SID check and the stop
  // order below all depend on these positions.
  const std::string names[2] = {serviceNameFor(profile, "manager"), serviceNameFor(profile, "engine")};
  std::unique_ptr<scm::Service> services[2];
  for (int i = 0; i < 2; ++i) {
    const bool is_manager = i == 0;
    auto opened = manager.OpenService(names[i]);
    if (!opened) {
      // A missing service leaves a null entry that the later steps skip, so a run interrupted
      // after one deletion can be repeated.
      if (scm::IsWinError(opened.error(), scm::kErrServiceDoesNotExist)) continue;
      return Fail(opened.error());
    }
    services[i] = std::move(*opened);
    scm::Config c = TV_TRY(services[i]->QueryConfig());
    if (is_manager) {
      TV_CHECK(validateRepairServiceCommand(c.BinaryPathName, profile, "manager"));
    } else {
      TV_CHECK(engine_command(c.BinaryPathName));
    }
    // An empty account name counts as LocalSystem, since InstallWindowsActivate registers the
    // manager without naming an account.
    bool account_ok = is_manager ? (c.ServiceStartName.empty() || c.ServiceStartName == scm::kLocalSystem)
                                 : c.ServiceStartName == engineAccountName(profile);
    if (!account_ok) return Fail(New("unexpected service account; refusing profile removal"));
  }
  // The account name alone fits any engine made for this profile name; the SID ties it to the
  // account recorded at installation. A SID that cannot be resolved is refused like a different
  // one.
  if (services[1] && !engine_sid.empty()) {
    auto sid = windowssecurity::ResolveAccountSID(engineAccountName(profile));
    if (!sid || *sid != engine_sid) return Fail(New("engine service SID differs from installed profile"));
  }
  // Runs only after the loop above has accepted both registrations. The first failure ends the
  // removal, so the engine is not touched when the manager refuses to stop.
  for (auto& svc : services)
    if (svc) TV_CHECK(stopAndDeleteProfileService(*svc));
  for (const auto& name : names) TV_CHECK(WaitGone(manager, name));
  return {};
}

// A profile prepared for enrollment and never installed: its enrollment
// (or bootstrap) engine service and its waiting manager go; the identity,
// the request, the prepared record and the logs stay.
Result<void> UninstallWindowsPreparedProfile(std::string_view profile, std::string_view owner) {
  windowsPreparation record = TV_TRY(readWindowsPreparationRecord(profile));
  if (record.owner != owner)
    return Fail(New("prepared profile does not match this Owner and fixed service identity"));
  auto manager = TV_TRY(scm::Connect());
  ManagerCloser closer{*manager};
  // The enrollment form is tried first and the bootstrap form second. When neither fits, the
  // caller sees the error of the bootstrap check.
  auto engine_command = [&](std::string_view line) -> Result<void> {
    if (validateWindowsEnrollmentCommand(line, profile, owner)) return {};
    return validateRepairServiceCommand(line, profile, "bootstrap");
  };
  return RemoveProfileServices(*manager, profile, engine_command, "");
}

}  // namespace

Result<void> UninstallWindowsProfile(std::string_view profile, std::string_view owner) {
  TV_CHECK(validateWindowsInstallationJob(profile, owner, "remove"));
  (void)TV_TRY(windowsInstallerExecutable());
  const std::string path = TV_TRY(windowsConfigPath(profile));
  struct stat st {};
  // Only a profile file that is certainly absent opens the prepared route. Any other lstat failure
  // continues with the installed route and its path check.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    const std::string prepared = TV_TRY(windowsPreparationPath(profile));
    if (::lstat(prepared.c_str(), &st) == 0) return UninstallWindowsPreparedProfile(profile, owner);
  }
  TV_CHECK(windowssecurity::TrustedSystemPath(path));
  std::string data = TV_TRY(platform::ReadFileBounded(path, kMaxRuntimeConfig));
  RuntimeConfig config = TV_TRY(decodeRuntimeConfig(data));
  const std::string machine = TV_TRY(WindowsProfileDirectory());
  TV_CHECK(validateWindowsRemovalConfig(profile, owner, machine, config));

  auto manager = TV_TRY(scm::Connect());
  ManagerCloser closer{*manager};
  auto engine_command = [&](std::string_view line) {
    return validateRepairServiceCommand(line, profile, "engine");
  };
  // On failure the profile file is still in place, and a rerun skips the services that are already
  // gone and goes on to the move.
  TV_CHECK(RemoveProfileServices(*manager, profile, engine_command, config.windows_engine_sid));

  const std::string dir = path.substr(0, path.find_last_of('/')) + "/removed-profiles";
  TV_CHECK(platform::MkdirAll(dir, 0755));
  TV_CHECK(windowssecurity::TrustedSystemPath(dir));
  // The time in nanoseconds keeps the files of repeated removals apart: "office" at a count of
  // 5000000000 becomes "office-5000000000.json". Should the name exist after all, the move does
  // not replace it.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return platform::MoveNoReplace(path, dir + "/" + std::string(profile) + "-" + std::to_string(now) + ".json");
}

}  // namespace tarnvex::vpn
