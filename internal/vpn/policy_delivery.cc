/*
 * Moves policy releases from the engine service to the network manager and decides whether a
 * tunnel may start. On the engine side a worker pulls a release, sends it over the policy pipe and
 * sleeps; a permit query uses the same exchange without a release. On the manager side each call
 * runs under the operations lock: a release that changes something stops the tunnel, is stored as
 * the watermark, updates the profile if active, and may start the tunnel again. The reply's permit
 * is then computed from the files on disk. File replacement and the pipe server are shared
 * helpers.
 */
#include "internal/vpn/policy_delivery.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/codec/json.h"
#include "internal/platform/fileops.h"
#include "internal/platform/sid.h"
#include "internal/profile/control_pipe.h"
#include "internal/profile/decode.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpn/manager.h"
#include "internal/enrollment/policy_pull.h"
#include "internal/vpn/resource_delivery.h"
#include "internal/windowsipc/message.h"
#include "internal/windowsipc/pipe.h"
#include "internal/windowssecurity/acl.h"
#include "internal/windowssecurity/path.h"

namespace tarnvex::vpn {

namespace {

using namespace std::chrono_literals;
using errors::Fail;
using errors::New;

// The engine's 18 s start before it dials and the manager's 20 s after it accepts, so the engine
// gives up first.
constexpr auto kPolicyCallDeadline = 20s;
constexpr auto kExchangeDeadline = 18s;
constexpr auto kPullBound = 12s;
constexpr auto kPullEvery = 10s;

// Returns true after the full pause and false once a stop was requested. Nothing notifies the
// local condition variable and the predicate stays false, so only the stop token or the timeout
// ends the wait.
bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// "/a/corp.json" gives "/a", "/corp.json" gives "/", and a bare "corp.json" gives ".".
std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Both failures, each on its own line; the one that failed; or nothing.
Result<void> Join(const Result<void>& a, const Result<void>& b) {
  if (a && b) return {};
  if (!a && !b) return Fail(New(a.error().Message() + "\n" + b.error().Message()));
  return a ? b : a;
}

// An existing path must be trusted; a missing one is fine.
Result<void> TrustedIfPresent(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(errors::PathError("lstat", path, errno));
  }
  return windowssecurity::TrustedSystemPath(path);
}

// Shuts down without closing: a blocked read or write wakes up, while the descriptor still belongs
// to the connection.
void ShutdownConn(const windowsipc::Conn& conn) {
  if (conn.Valid()) ::shutdown(conn.Fd(), SHUT_RDWR);
}

}  // namespace

std::string windowsPolicyPipe(std::string_view profile) { return controlPipeName(profile) + "-policies"; }

std::string protectedProfileDACL(std::string_view owner_sid, std::string_view engine_sid) {
  return "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GR;;;" + std::string(owner_sid) + ")(A;;GR;;;" +
         std::string(engine_sid) + ")";
}

Result<void> replaceProtectedFile(const std::string& target, std::string_view data, std::string_view temp_prefix,
                                  const RuntimeConfig& config) {
  const std::string dir = DirOf(target);
  std::string temp;
  platform::UniqueFd fd;
  // Only a name that is already taken leads to another try, with a new random suffix and at most
  // 16 times. Any other error ends the call at once.
  for (int attempt = 0; attempt < 16 && !fd.Valid(); ++attempt) {
    temp = dir + "/" + std::string(temp_prefix) + TV_TRY(identity::RandomHex(8));
    auto created = platform::CreateFileOnce(temp, {.mode = 0600});
    if (created) {
      fd = std::move(*created);
    } else if (created.error().Errno() != EEXIST) {
      return Fail(created.error());
    }
  }
  if (!fd.Valid()) return Fail(errors::PathError("create", temp, EEXIST));
  // Covers every return from here on. After a successful move the temporary name no longer exists
  // and the unlink does nothing.
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } removeTemp{temp};

  Result<void> body =
      windowssecurity::setWindowsACL(temp, protectedProfileDACL(config.windows_owner_sid, config.windows_engine_sid));
  // Each step runs only if the ones before it succeeded, so `body` keeps the first failure.
  if (body) body = platform::WriteAll(fd.Get(), data, temp);
  if (body && ::fsync(fd.Get()) != 0) body = Fail(errors::PathError("sync", temp, errno));
  Result<void> closed;
  // Release gives up ownership first, so the descriptor is not closed a second time. The close
  // runs even after a failed write, and its own failure also prevents the move.
  if (::close(fd.Release()) != 0) closed = Fail(errors::PathError("close", temp, errno));
  TV_CHECK(Join(body, closed));
  return platform::MoveReplace(temp, target);
}

Result<std::optional<PolicyRelease>> windowsPolicyWatermark(const std::string& path, const RuntimeConfig& config,
                                                            const identity::Bundle& pin) {
  const std::string file = path + ".policy";
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) {
    // Only a missing file means "no watermark"; any other failure is returned, so an unreadable
    // record is not mistaken for an absent one.
    if (errno == ENOENT) return std::optional<PolicyRelease>();
    return Fail(errors::PathError("lstat", file, errno));
  }
  TV_CHECK(windowssecurity::TrustedSystemPath(file));
  std::string data = TV_TRY(platform::ReadFileBounded(file, kMaxEnrollmentJSON + 1));
  PolicyRelease release;
  TV_CHECK(DecodeEnrollment(data, release));
  if (!config.network_access) return Fail(New("policy watermark requires network access"));
  TV_CHECK(release.VerifyHistory(identity::BundleFingerprint(pin), config.local_identity,
                                 config.network_access->spec.network_id));
  return std::optional<PolicyRelease>(std::move(release));
}

Result<void> windowsPolicyMayConnect(const std::string& path, const RuntimeConfig& config,
                                     const identity::Bundle& pin) {
  TV_CHECK(config.Validate(codec::Time::Now()));
  std::optional<PolicyRelease> watermark = TV_TRY(windowsPolicyWatermark(path, config, pin));
  if (!watermark) return {};
  // The watermark exists only beside a profile with an allocation.
  const NetworkAccess& installed = *config.network_access;
  // With a watermark of revision 7, an installed revision 6 is refused. This is the state left
  // behind when the watermark was written but the profile was not.
  bool allowed = watermark->state == kReleaseActive && watermark->access &&
                 installed.spec.revision >= watermark->revision;
  if (allowed) {
    // Allocations are compared by their JSON encoding; if either cannot be encoded, the connection
    // is refused.
    auto mine = codec::EncodeJSON(installed);
    auto stored = codec::EncodeJSON(*watermark->access);
    allowed = mine && stored && *mine == *stored;
  }
  if (!allowed) return Fail(New("policy revoked or pending verified installation"));
  return {};
}

Result<void> putWindowsPolicy(const std::string& target, std::string_view data, const RuntimeConfig& config) {
  TV_CHECK(windowssecurity::TrustedSystemPath(DirOf(target)));
  TV_CHECK(TrustedIfPresent(target));
  return replaceProtectedFile(target, data, ".policy-install-", config);
}

// The caller holds `operations`; `mu` is taken here only around updates of `status`. A release
// that changes nothing updates the status and leaves the tunnel running.
Result<void> windowsManager::applyPolicyLocked(const PolicyRelease& release) {
  InstalledProfile loaded = TV_TRY(readWindowsRuntimeMode(path, profile, true));
  std::optional<PolicyRelease> watermark = TV_TRY(windowsPolicyWatermark(path, loaded.config, loaded.pin));
  PolicyUpdate update = TV_TRY(policyUpdate(watermark, loaded.config, loaded.pin, release));
  if (!update.changed) {
    std::lock_guard lock(mu);
    status.PolicyRevision = release.revision;
    status.PolicyState = release.state;
    return {};
  }
  // The order matters: the tunnel goes down first, then the watermark is written, then the
  // profile. If a later step fails, the function returns with the tunnel still down, and a new
  // watermark beside the old profile makes windowsPolicyMayConnect refuse.
  TV_CHECK(stopLocked());
  TV_CHECK(putWindowsPolicy(path + ".policy", TV_TRY(codec::EncodeJSON(release)), loaded.config));
  const bool active = release.state == kReleaseActive;
  // A release that is not active leaves the profile file as it is; the watermark alone then blocks
  // connecting.
  if (active) TV_CHECK(putWindowsPolicy(path, TV_TRY(codec::EncodeJSON(update.config)), loaded.config));
  // The manager's own copy follows its own rewrite, so that the watcher
  // sees no foreign change.
  InstalledProfile reloaded = TV_TRY(readWindowsRuntimeMode(path, profile, true));
  config = std::move(reloaded.config);
  digest = reloaded.digest;
  {
    std::lock_guard lock(mu);
    status.PolicyState = release.state;
    status.PolicyRevision = release.revision;
    status.PolicyError.clear();
  }
  if (active && wantUp) return startLocked();
  return {};
}

// The returned function must be called before its last copy goes, because destroying a std::thread
// that was not joined terminates the process. It must not be called from `serve`, which runs on
// the very thread it joins.
std::function<void()> servePipe(std::stop_token stop, std::unique_ptr<windowsipc::Listener> listener,
                                std::function<void(windowsipc::Conn&, std::stop_token)> serve) {
  struct Server {
    std::unique_ptr<windowsipc::Listener> listener;
    std::stop_source cancel;
    std::thread task;
    std::once_flag stopped;
  };
  auto s = std::make_shared<Server>();
  s->listener = std::move(listener);
  // The weak pointer keeps this callback from holding the server alive. It only signals the end;
  // joining the thread is left to the returned function.
  auto chain = std::make_shared<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([weak = std::weak_ptr<Server>(s)] {
        if (auto p = weak.lock()) {
          p->cancel.request_stop();
          p->listener->Close();
        }
      }));
  s->task = std::thread([raw = s.get(), serve = std::move(serve)] {
    std::stop_token token = raw->cancel.get_token();
    for (;;) {
      auto conn = raw->listener->Accept();
      if (!conn) return;
      {
        // The inner scope removes the callback before the connection is closed. Its destructor
        // waits for a callback that is just running, so the shutdown cannot hit a closed
        // descriptor.
        std::stop_callback closeOnCancel(token, [&] { ShutdownConn(*conn); });
        serve(*conn, token);
      }
      conn->Close();
    }
  });
  return [s, chain]() mutable {
    // Repeated calls are harmless: the thread is joined once.
    std::call_once(s->stopped, [&] {
      chain.reset();
      s->cancel.request_stop();
      s->listener->Close();
      s->task.join();
    });
  };
}

// The handler keeps a pointer to this manager, so the returned function has to be called before
// the manager is destroyed.
Result<std::function<void()>> windowsManager::servePolicies() {
  auto listener = TV_TRY(windowsipc::Listen(windowsPolicyPipe(profile), config.windows_engine_sid));
  return servePipe(parent.get_token(), std::move(listener),
                   [this](windowsipc::Conn& conn, std::stop_token) { policyCall(conn); });
}

void windowsManager::policyCall(windowsipc::Conn& conn) {
  conn.SetDeadline(std::chrono::steady_clock::now() + kPolicyCallDeadline);
  windowsPolicyCall call;
  if (!windowsipc::windowsMessage(conn, call)) return;
  // Held from applying the release until the reply is written, so no other operation under this
  // lock comes between the change and the permit computed from it.
  std::lock_guard ops(operations);
  Result<void> applied;
  if (call.Release) applied = applyPolicyLocked(*call.Release);
  windowsPolicyReply reply;
  // Read again after the release was applied, since that may have rewritten the profile. The
  // permit also needs `wantUp`, so a valid profile that the user has switched off gets none.
  auto loaded = readWindowsRuntimeMode(path, profile, true);
  reply.Permit = loaded && wantUp && windowsPolicyMayConnect(path, loaded->config, loaded->pin).has_value();
  if (!applied) {
    reply.Error = cutText(applied.error().Message(), 512);
    std::lock_guard lock(mu);
    status.PolicyError = reply.Error;
  }
  auto line = codec::EncodeJSON(reply);
  if (line) (void)windowsipc::writeMessageLine(conn, *line);
}

Result<bool> windowsPolicyExchange(std::stop_token stop, std::string_view profile,
                                   const std::optional<PolicyRelease>& release) {
  // One deadline covers dialing, sending and waiting for the reply.
  const auto deadline = std::chrono::steady_clock::now() + kExchangeDeadline;
  windowsipc::Context ctx{.stop = stop, .deadline = deadline};
  windowsipc::Conn conn = TV_TRY(windowsipc::Dial(&ctx, windowsPolicyPipe(profile), platform::kLocalSystemSid));
  // Declared after the connection and so destroyed before it: the callback cannot run on a
  // connection that is gone.
  std::stop_callback closeOnStop(stop, [&] { ShutdownConn(conn); });
  conn.SetDeadline(deadline);
  TV_CHECK(windowsipc::writeMessageLine(conn, TV_TRY(codec::EncodeJSON(windowsPolicyCall{release}))));
  windowsPolicyReply reply;
  TV_CHECK(windowsipc::windowsMessage(conn, reply));
  // An error wins over the permit, even if the reply carries both.
  if (!reply.Error.empty()) return Fail(New(reply.Error));
  return reply.Permit;
}

// The 10 s pause starts when a cycle ends. A slow pull (up to 12 s) and a slow exchange (up to 18
// s) come on top of it.
void windowsPolicyWorker(std::stop_token stop, const std::string& path, std::string_view profile) {
  do {
    // Loaded anew in each cycle, because the manager may have rewritten the profile since the last
    // one.
    auto loaded = readWindowsRuntimeMode(path, profile, true);
    if (loaded) {
      auto release = FetchPolicy(quic::Context::WithTimeout(kPullBound, stop), loaded->config, loaded->pin);
      if (release) (void)windowsPolicyExchange(stop, profile, *release);
    }
  } while (SleepFor(stop, kPullEvery));
}

bool windowsPolicyPermit(std::stop_token stop, const RuntimeConfig& config, std::string_view profile) {
  if (config.policy_endpoint.empty()) return true;
  // Sends no release, so the manager changes nothing and only answers. A failed exchange counts as
  // a refusal.
  auto permit = windowsPolicyExchange(stop, profile, std::nullopt);
  return permit && *permit;
}

// The stop callback goes first, because it holds a plain pointer to the worker. On a moved-from
// object all three members are empty and nothing happens.
EnginePolicyTasks::~EnginePolicyTasks() {
  chain_.reset();
  if (worker_) {
    worker_->request_stop();
    worker_->join();
  }
  if (stopResources_) stopResources_();
}

Result<EnginePolicyTasks> EnginePolicyTasks::Start(std::stop_token stop, const std::string& path,
                                                   std::string_view profile, const RuntimeConfig& started) {
  EnginePolicyTasks tasks;
  if (started.policy_endpoint.empty()) return tasks;
  tasks.stopResources_ = TV_TRY(serveEngineResources(stop, path, profile, started));
  // The thread gets its own copies of the path and the name, since the caller's strings may not
  // live as long. The token is the one the jthread passes in, not the caller's.
  tasks.worker_ = std::make_unique<std::jthread>(
      [path, name = std::string(profile)](std::stop_token t) { windowsPolicyWorker(t, path, name); });
  // Forwards the caller's stop to the worker, at once if it was already requested. The pointer
  // stays valid when `tasks` is moved, because the worker lives on the heap.
  tasks.chain_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([w = tasks.worker_.get()] { w->request_stop(); }));
  return tasks;
}

}  // namespace tarnvex::vpn
