// The installer job: every installation action of a native profile runs as
// LocalSystem inside a one-shot service "SolvenorVPNInstaller-<p>" that the
// elevated caller registers, starts, waits for and deletes.
//
//   caller (_windows-install)          job service (_windows-install-service)
//   register, start        ------->    start pending, running (no stop)
//   poll every 100 ms, <= 90 s         the action on its own task
//   read exit codes, delete <------    error file, exit code 0 or 1
//
// The job accepts no stop or shutdown, so an action always runs to its end;
// a job still registered (a time-out, a failed deletion) blocks every later
// action for the profile until it is removed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/scm/scm.h"
#include "internal/scm/service.h"

namespace tarnvex::vpn {

inline constexpr std::string_view kInstallerServicePrefix = "SolvenorVPNInstaller-";

// Profile pattern, one of "prepare", "resume", "approved", "repair",
// "remove", and a canonical owner SID that is not LocalSystem's. Errors:
// "invalid fixed Windows installation action", "interactive Owner SID
// required".
Result<void> validateWindowsInstallationJob(std::string_view profile, std::string_view owner,
                                            std::string_view action);

// "<dir of exe>/install-logs"
std::string installLogsDirectory(std::string_view exe);
// "<logs>/<profile>-<action>.service.err.log"
std::string jobErrorFile(std::string_view logs, std::string_view profile, std::string_view action);
// Where a failed job of `owner` writes when another account's job wrote the
// shared error file `log` and the profile is not recorded for `owner`:
// "<logs>/<profile>-<action>.<owner SID>.service.err.log".
std::string accountErrorFile(std::string_view log, std::string_view owner);

// The elevated caller's side.
Result<void> InstallWindowsViaSystemJob(std::string_view profile, std::string_view owner, std::string_view action);
// The same with the pieces the caller derives itself given: the service
// manager, the engine executable and the longest wait for the job.
Result<void> runInstallationJob(scm::Connector& connector, std::string_view exe, std::string_view profile,
                                std::string_view owner, std::string_view action, std::chrono::milliseconds limit);

// The job's actions (the defaults run the real steps).
using InstallationAction = std::function<Result<void>(std::string_view profile, std::string_view owner)>;
struct InstallationActions {
  InstallationAction prepare, resume, approved, repair, remove;
};
const InstallationActions& defaultInstallationActions();

// The job service's handler.
struct windowsInstallationJob {
  std::string profile;
  std::string owner;
  std::string action;
  std::string log;
  const InstallationActions* actions = &defaultInstallationActions();

  scm::ExitCode Execute(scm::ServiceContext& ctx);
};

// Entry of the job service process. Errors: the job check's, "fixed
// installation service requires SYSTEM", "fixed installation service
// requires SCM", the installer gate's, or the service run-time's.
Result<void> RunWindowsInstallationJob(std::string_view profile, std::string_view owner, std::string_view action);

}  // namespace tarnvex::vpn
