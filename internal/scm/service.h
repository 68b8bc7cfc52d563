// The service run-time: what a program started by the service manager uses
// to tell it so, report its states and receive its controls.
//
//   if (!*scm::IsService()) ... refuse: not started by the manager
//   scm::RunService(name, [](scm::ServiceContext& ctx) {
//     ctx.SetStatus(scm::State::kStartPending);
//     ... set up ...
//     ctx.SetStatus(scm::State::kRunning, scm::kAcceptStop | scm::kAcceptShutdown);
//     work(ctx.StopToken());          // Stop or Shutdown cancels it
//     return scm::ExitCode{};         // reported with Stopped
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/scm/scm.h"

namespace tarnvex::scm {

// The environment variable naming the service a process was started as; the
// control channel is descriptor kControlFd.
inline constexpr const char* kServiceEnv = "TVX_SCM_SERVICE";
inline constexpr int kControlFd = 3;

// True when this process was started by the service manager: the variable is
// set and descriptor 3 is a control channel whose peer is LocalSystem.
Result<bool> IsService();

// The result of a service: a plain Windows exit code (reported as the
// Win32ExitCode), or a service-specific one (Win32ExitCode 1066 and the code
// as ServiceSpecificExitCode).
struct ExitCode {
  bool service_specific = false;
  std::uint32_t code = 0;
};

class ServiceContext {
 public:
  virtual ~ServiceContext() = default;
  // Reports a state and the controls accepted in it.
  virtual Result<void> SetStatus(State state, std::uint32_t accepted = 0) = 0;
  // Waits for the next control. Returns nothing when `wake` is stop-requested
  // first (wake may be a worker's "done" token).
  virtual std::optional<Control> NextRequest(std::stop_token wake) = 0;
  // Requested once Stop or Shutdown arrives, or when the manager goes away.
  virtual std::stop_token StopToken() const = 0;
};

using Handler = std::function<ExitCode(ServiceContext&)>;

// Runs the service's dispatcher: connects to the manager, runs `handler` on
// a thread of its own while delivering the manager's controls to it, and
// reports Stopped with the handler's exit code when it returns. Error 1063
// when the process was not started by the service manager.
Result<void> RunService(std::string_view name, Handler handler);

}  // namespace tarnvex::scm
