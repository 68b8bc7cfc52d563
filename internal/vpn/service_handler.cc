/*
 * Runs a profile's VPN work as a service under the service control manager. The entry functions
 * validate their arguments and build a handler, whose Execute opens a log, starts the body chosen
 * by kind on a worker thread and answers control requests on its own thread. The two threads meet
 * through a start condition, a promise for the result, one stop source that tells the body to end
 * and another that tells the control loop the body has ended. The bootstrap body, also here,
 * writes the profile's signed enrollment request under the engine account.
 */
#include "internal/vpn/service_handler.h"
#include "internal/vpn/engine_service.h"
#include "internal/vpn/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/platform/fileops.h"
#include "internal/scm/scm.h"
#include "internal/codec/json.h"
#include "internal/profile/control_pipe.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/vpn/enrollment_service.h"
#include "internal/profile/installed_profile.h"
#include "internal/windowssecurity/path.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpn {

namespace {

using errors::Fail;
using errors::New;

constexpr std::string_view kBootstrapName = "Solvenor VPN bootstrap";

// "enrollment" is absent on purpose of the check: that kind needs an owner and is started through
// RunWindowsEnrollmentService.
bool KnownKind(std::string_view kind) { return kind == "engine" || kind == "manager" || kind == "bootstrap"; }

// The log folder of a kind: the machine state folder for the manager, the
// profile's state folder for every other kind.
std::string LogFolder(const std::string& machine, std::string_view profile, std::string_view kind) {
  if (kind == "manager") return machine;
  // For profile "corp" and kind "engine", Execute thus logs to
  // "<machine>/corp-state/corp-engine.log".
  return machine + "/" + std::string(profile) + "-state";
}

Result<platform::UniqueFd> OpenLog(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link in place of the log fail to open, and O_APPEND keeps earlier
  // runs' lines. The mode applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(errors::PathError("open", path, errno));
  return platform::UniqueFd(fd);
}

// Standard error goes to the service's log while the handler runs.
class StderrToLog {
 public:
  // Duplicates to descriptor 3 or above, so the copy cannot land on a standard stream. If standard
  // error was closed, saved_ is -1 and the destructor closes descriptor 2 again instead of
  // restoring it.
  explicit StderrToLog(int log_fd) : saved_(::fcntl(2, F_DUPFD_CLOEXEC, 3)) { ::dup2(log_fd, 2); }
  ~StderrToLog() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    } else {
      ::close(2);
    }
  }
  // A copy would restore and close the same saved descriptor a second time.
  StderrToLog(const StderrToLog&) = delete;
  StderrToLog& operator=(const StderrToLog&) = delete;

 private:
  int saved_;
};

Result<void> RunHandler(windowsServiceHandler handler) {
  return scm::RunService(serviceNameFor(handler.profile, handler.kind),
                         [&handler](scm::ServiceContext& ctx) { return handler.Execute(ctx); });
}

// A signed enrollment request of the profile's identity in `state_dir`
// (created there first when it has none), as the JSON the bootstrap writes:
// indented by two spaces, no final line feed.
Result<std::string> BootstrapRequest(std::string_view profile, const std::string& state_dir) {
  EnrollmentRequest request = TV_TRY(NewEnrollmentRequest(state_dir, kKeyStorePlatform, profile));
  return codec::EncodeJSON(request, {.indent = "  "});
}

}  // namespace

Result<void> ServiceLog::Write(std::string_view data) {
  // The body and the handler can share this log; the lock keeps one caller's data from mixing with
  // another's.
  std::lock_guard lock(mu_);
  return platform::WriteAll(fd_, data, "service log");
}

void ServiceLog::Line(std::string_view text) {
  std::string line(text);
  // Joined to the text first, so that the line and its end go out under one lock.
  line += '\n';
  (void)Write(line);
}

const ServiceBodies& serviceBodies() {
  static const ServiceBodies bodies = {
      {"manager",
       [](const ServiceWork& w) { return ManagedServe(w.stop, w.config_path, w.pipe, w.auto_up, w.log); }},
      {"engine",
       [](const ServiceWork& w) { return WindowsEngine(w.stop, w.config_path, w.profile, w.log, w.ready); }},
      {"bootstrap", [](const ServiceWork& w) { return windowsBootstrap(w.profile); }},
      {"enrollment", [](const ServiceWork& w) { return WindowsEnrollment(w.stop, w.profile, w.owner); }},
  };
  return bodies;
}

std::string serviceNameFor(std::string_view profile, std::string_view kind) {
  // Every kind but "manager" takes the engine prefix, so the engine, bootstrap and enrollment of
  // one profile share a single service name.
  return std::string(kind == "manager" ? kManagerServicePrefix : kEngineServicePrefix) + std::string(profile);
}

scm::ExitCode windowsServiceHandler::Execute(scm::ServiceContext& ctx) {
  (void)ctx.SetStatus(scm::State::kStartPending);
  std::stop_source cancel;
  auto machine = WindowsProfileDirectory();
  if (!machine) {
    // No log is open yet, so this failure and the next go to the event log instead.
    windowsServiceError(profile, kind, "resolve machine state directory: " + machine.error().Message());
    return {false, 1};
  }
  const std::string log_path = LogFolder(*machine, profile, kind) + "/" + profile + "-" + kind + ".log";
  auto log_fd = OpenLog(log_path);
  if (!log_fd) {
    windowsServiceError(profile, kind, "open isolated service log: " + log_fd.error().Message());
    return {false, 1};
  }
  ServiceLog log(log_fd->Get());
  // Declared after log_fd and log, so standard error is restored before the log's descriptor is
  // closed.
  StderrToLog redirect(log_fd->Get());

  ServiceWork work{.profile = profile, .kind = kind, .owner = owner, .auto_up = auto_, .log = &log,
                   .stop = cancel.get_token()};
  std::stop_source done;
  // The engine is running once its body says it has started (its state
  // written): until then it is starting, and one that ends before never
  // reported running.
  std::mutex startMu;
  std::condition_variable startCv;
  // Kinds other than the engine count as started at once; only the engine has to call work.ready
  // first.
  bool started = kind != "engine", ended = false;
  work.ready = [&] {
    {
      std::lock_guard lock(startMu);
      started = true;
    }
    startCv.notify_all();
  };
  std::promise<Result<void>> result;
  std::future<Result<void>> outcome = result.get_future();
  std::thread worker([&] {
    // Wrapped in a lambda so that a failed TV_TRY becomes the worker's result instead of leaving
    // the thread without setting the promise.
    Result<void> r = [&]() -> Result<void> {
      if (kind == "engine" || kind == "manager") {
        work.config_path = TV_TRY(windowsConfigPath(profile));
        work.pipe = controlPipeName(profile);
      }
      auto body = bodies->find(kind);
      // A missing kind and an empty function are both refused, as calling an empty std::function
      // would throw.
      if (body == bodies->end() || !body->second) return Fail(New("invalid fixed service kind"));
      return body->second(work);
    }();
    // The result is set before the end is signalled, so whoever sees the signal finds the outcome
    // ready.
    result.set_value(std::move(r));
    {
      std::lock_guard lock(startMu);
      ended = true;
    }
    startCv.notify_all();
    // Wakes the control loop out of NextRequest, which would otherwise wait for a request although
    // the work is over.
    done.request_stop();
  });

  constexpr std::uint32_t kAccepted = scm::kAcceptStop | scm::kAcceptShutdown;
  bool running = false;
  {
    std::unique_lock lock(startMu);
    // Waiting for either flag keeps an engine that fails before it is ready from blocking here
    // forever.
    startCv.wait(lock, [&] { return started || ended; });
    running = started;
  }
  if (running) (void)ctx.SetStatus(scm::State::kRunning, kAccepted);
  for (;;) {
    auto request = ctx.NextRequest(done.get_token());
    if (!request) break;  // the worker ended by itself
    if (*request == scm::Control::kStop || *request == scm::Control::kShutdown) {
      (void)ctx.SetStatus(scm::State::kStopPending);
      break;
    }
    if (*request == scm::Control::kInterrogate) (void)ctx.SetStatus(scm::State::kRunning, kAccepted);
  }
  // Reached after a stop request or after the worker's own end; in the second case the body has
  // already returned and the request changes nothing.
  cancel.request_stop();
  // Waits for the body to return, however long it takes to heed the stop. The bootstrap is handed
  // no stop token, so a stop waits until it has finished.
  Result<void> r = outcome.get();
  // The worker refers to locals of this function and still signals after setting the result, so it
  // must be joined before they go.
  worker.join();
  if (!r) {
    log.Line(r.error().Message());
    return {false, 1};
  }
  return {false, 0};
}

Result<void> RunWindowsService(std::string_view profile, std::string_view kind, bool auto_up,
                               const ServiceBodies& bodies) {
  // Checked before anything else because the profile name becomes part of service names and file
  // paths.
  if (!ValidProfileName(profile) || !KnownKind(kind)) return Fail(New("invalid VPN service"));
  if (!TV_TRY(scm::IsService())) return Fail(New("private VPN service entry requires Service Control Manager"));
  return RunHandler({.profile = std::string(profile), .kind = std::string(kind), .auto_ = auto_up, .bodies = &bodies});
}

Result<void> RunWindowsEnrollmentService(std::string_view profile, std::string_view owner_sid,
                                         const ServiceBodies& bodies) {
  if (!ValidProfileName(profile)) return Fail(New("invalid VPN profile"));
  if (!TV_TRY(scm::IsService())) return Fail(New("enrollment requires SCM"));
  return RunHandler(
      {.profile = std::string(profile), .kind = "enrollment", .owner = std::string(owner_sid), .bodies = &bodies});
}

void windowsServiceError(std::string_view profile, std::string_view kind, std::string_view message) {
  auto manager = scm::Connect();
  // Reporting is best effort: without a connection the message is dropped and the caller's own
  // failure stands.
  if (!manager) return;
  (void)(*manager)->ReportEvent(serviceNameFor(profile, kind), scm::kEventError, 1, message);
  (void)(*manager)->Close();
}

Result<void> windowsBootstrap(std::string_view profile) {
  // The checks on the process, its account and its executable all come before the request is
  // created, so a refused run leaves no key or request behind.
  TV_CHECK(windowssecurity::RequireUnprivilegedProcess(kBootstrapName));
  std::string engine_sid = TV_TRY(windowssecurity::ResolveAccountSID(engineAccountName(profile)));
  TV_CHECK(windowssecurity::RequireCurrentUser(engine_sid, kBootstrapName));
  char exe[4096];
  // readlink adds no terminating zero, so the returned length n delimits the path below.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) return Fail(errors::Wrap("locate own executable", errors::FromErrno(errno)));
  TV_CHECK(windowssecurity::TrustedSystemPath(std::string(exe, static_cast<std::size_t>(n))));
  std::string machine = TV_TRY(WindowsProfileDirectory());
  const std::string state_dir = machine + "/" + std::string(profile) + "-state";
  std::string request = TV_TRY(BootstrapRequest(profile, state_dir));
  // A bootstrap killed before its request was in place may have left the
  // temporary of its write.
  platform::RemoveTemporaries(state_dir, ".request.json.tmp-");
  return platform::WriteFileOnce(state_dir + "/request.json", request, {.mode = 0600});
}

}  // namespace tarnvex::vpn
