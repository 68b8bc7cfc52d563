// The service side of every per-profile service of the engine: the entry
// points of the hidden "_windows-service" command, the handler that reports
// the service's states to the service manager, keeps the service's own log
// file and runs the body of its kind on a worker, and the bodies' table.
//
//   kind          service name                 body                 log folder
//   "manager"     "SolvenorVPN-<p>"            network manager      machine state folder
//   "engine"      "SolvenorVPNEngine-<p>"      engine service       <machine>/<p>-state
//   "bootstrap"   "SolvenorVPNEngine-<p>"      identity bootstrap   <machine>/<p>-state
//   "enrollment"  "SolvenorVPNEngine-<p>"      enrollment service   <machine>/<p>-state
//
// The log file is "<p>-<kind>.log". A body learns of Stop or Shutdown only
// through its cancelled stop token; its failure is one line in the log and
// exit code 1, its return (cancelled or not) exit code 0.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/scm/service.h"

namespace tarnvex::vpn {

// The service's own log file (append only). Writes from several tasks are
// kept whole.
class ServiceLog {
 public:
  explicit ServiceLog(int fd) : fd_(fd) {}
  // Appends `data` as it is.
  Result<void> Write(std::string_view data);
  // Appends `text` and a line feed.
  void Line(std::string_view text);
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mu_;
};

// What a service body gets.
struct ServiceWork {
  std::string profile;
  std::string kind;
  std::string owner;        // the owner SID (enrollment kind only)
  bool auto_up = false;     // the manager's auto-up flag
  std::string config_path;  // the profile's installed file (engine and manager kinds)
  std::string pipe;         // the control pipe (manager kind)
  ServiceLog* log = nullptr;
  std::stop_token stop;     // requested on Stop or Shutdown
  // The engine's body calls it once it has started; the service reports
  // running then (every other kind at once).
  std::function<void()> ready;
};

using ServiceBody = std::function<Result<void>(const ServiceWork&)>;
using ServiceBodies = std::map<std::string, ServiceBody, std::less<>>;

// The bodies of the kinds in this build.
const ServiceBodies& serviceBodies();

// The service name of a kind: "SolvenorVPN-<profile>" for the manager,
// "SolvenorVPNEngine-<profile>" for every other kind.
std::string serviceNameFor(std::string_view profile, std::string_view kind);

struct windowsServiceHandler {
  std::string profile;
  std::string kind;
  std::string owner;
  bool auto_ = false;
  const ServiceBodies* bodies = &serviceBodies();

  // The service's life under the manager: StartPending, the log file,
  // Running (Stop and Shutdown accepted) while the body runs, StopPending
  // after Stop or Shutdown; a plain exit code 0 or 1.
  scm::ExitCode Execute(scm::ServiceContext& ctx);
};

// Entry of the engine, manager and bootstrap kinds. Errors: "invalid VPN
// service", "private VPN service entry requires Service Control Manager", or
// the service run-time's.
Result<void> RunWindowsService(std::string_view profile, std::string_view kind, bool auto_up,
                               const ServiceBodies& bodies = serviceBodies());
// Entry of the enrollment kind. Errors: "invalid VPN profile", "enrollment
// requires SCM", or the service run-time's.
Result<void> RunWindowsEnrollmentService(std::string_view profile, std::string_view owner_sid,
                                         const ServiceBodies& bodies = serviceBodies());

// Writes a set-up failure to the application event log under the service's
// name (type error, event id 1). Nothing is reported, and nothing fails, when
// the event log cannot be reached.
void windowsServiceError(std::string_view profile, std::string_view kind, std::string_view message);

// The body of the bootstrap kind: run as the profile's engine account (never
// privileged), creates the profile's enrollment request and writes it once
// to "request.json" in the profile's state folder.
Result<void> windowsBootstrap(std::string_view profile);

}  // namespace tarnvex::vpn
