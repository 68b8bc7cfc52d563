/*
 * Runs the engine side of the tunnel as a loop of attempts that lasts until the service is
 * stopped. Process checks, identity, audit writer and signing keys are set up once, while the
 * profile is read again for each attempt. An attempt connects to the manager's packet pipe first,
 * then dials the peer, proves the session to the manager over that pipe and pumps packets through
 * the same connection. Pipe and session failures lead to another attempt after a pause, whereas a
 * profile that cannot be read or a changed identity ends the engine.
 */
#include "internal/vpn/engine_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/audit/audit.h"
#include "internal/codec/json.h"
#include "internal/platform/sid.h"
#include "internal/profile/installed_profile.h"
#include "internal/tunnel/packet_pipe.h"
#include "internal/vpn/policy_delivery.h"
#include "internal/tunnel/pump.h"
#include "internal/vpn/service_handler.h"
#include "internal/tunnel/session.h"
#include "internal/windowsipc/message.h"
#include "internal/windowsipc/pipe.h"
#include "internal/windowssecurity/path.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpn {

namespace {

using namespace std::chrono_literals;
using codec::JSONValue;
using errors::Fail;
using errors::New;

constexpr std::string_view kEngineName = "Solvenor VPN engine";
// Goes into the audit event, the hello to the manager and the log line, so a change here shows in
// all three.
constexpr std::string_view kSessionProfileName = "tarnvex-v1-x25519mlkem768-ed25519-mldsa65";

// Nothing notifies the condition variable and the predicate stays false, so only the timeout or a
// stop request ends the wait. False means stop was requested, and callers leave their loop on it.
bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void LogLine(ServiceLog* log, JSONValue::Object record) {
  if (!log) return;
  auto line = JSONValue(std::move(record)).Encode();
  if (line) log->Line(*line);
}

// Tells the manager, on the attempt's own pipe connection, that the attempt
// failed before a session existed, and why; best effort, for the status.
void reportFailedAttempt(windowsipc::Conn& conn, std::int64_t attempt, std::string_view error,
                         const std::string& engine_sid) {
  windowsAuthenticated report{.Event = "attempt-failed", .EngineSID = engine_sid, .Attempt = attempt,
                              .Error = attemptErrorText(error)};
  auto line = codec::EncodeJSON(report);
  if (!line) return;
  // Caps the time a manager that does not read can hold up the next attempt.
  conn.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  (void)windowsipc::writeMessageLine(conn, *line);
}

}  // namespace

// Returns success only after a stop request; every other return carries an error.
Result<void> WindowsEngine(std::stop_token stop, const std::string& config_path, std::string_view profile,
                           ServiceLog* log, const std::function<void()>& ready) {
  TV_CHECK(windowssecurity::RequireUnprivilegedProcess(kEngineName));
  InstalledProfile start = TV_TRY(readWindowsRuntimeMode(config_path, profile, true));
  TV_CHECK(windowssecurity::RequireCurrentUser(start.config.windows_engine_sid, kEngineName));
  {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0) return Fail(errors::Wrap("locate own executable", errors::FromErrno(errno)));
    TV_CHECK(windowssecurity::TrustedSystemPath(std::string(exe, static_cast<std::size_t>(n))));
  }
  // Must stay alive for the whole function: `self` refers into it and the audit writer is given a
  // raw pointer to its keys.
  node::Local local = TV_TRY(loadEndpoint(start.config));
  const identity::Bundle& self = local.Data.local;
  audit::Writer writer = TV_TRY(audit::OpenWriter(start.config.state_dir + "/audit.jsonl", local.Keys.get(),
                                                  "vpn-audit-" + self.keyset_id));
  const std::string pinFingerprint = identity::BundleFingerprint(start.pin);
  std::shared_ptr<const identity::Signer> keys = TV_TRY(identity::Signer::Load(self, local.Secrets));
  // Signals that identity, audit log and signer are loaded, not that a tunnel exists; the first
  // dial comes later.
  if (ready) ready();
  EnginePolicyTasks policyTasks = TV_TRY(EnginePolicyTasks::Start(stop, config_path, profile, start.config));

  std::int64_t attempt = 1;
  while (!stop.stop_requested()) {
    // Reading the profile anew lets a changed address, session lifetime or policy take effect at
    // the next attempt without a restart.
    InstalledProfile now = TV_TRY(readWindowsRuntimeMode(config_path, profile, true));
    // The loaded secrets, audit path, pinned peer and policy tasks all come from `start`, so a
    // change in any of these fields ends the engine instead of mixing old and new state.
    if (now.config.local_identity != start.config.local_identity ||
        identity::BundleFingerprint(now.pin) != pinFingerprint || now.config.state_dir != start.config.state_dir ||
        now.config.policy_endpoint != start.config.policy_endpoint)
      return Fail(New("VPN authorization identity changed"));
    const RuntimeConfig& config = now.config;
    // A refused round also uses up a number: after three refusals the first real dial is attempt
    // 4.
    if (!windowsPolicyPermit(stop, config, profile)) {
      if (!SleepFor(stop, 1s)) break;
      ++attempt;
      continue;
    }

    std::stop_source attemptStop;
    // If stop was already requested, the callback runs during construction, so a stop arriving
    // just before this line is not lost.
    std::stop_callback chain(stop, [&] { attemptStop.request_stop(); });
    windowsipc::Context pipeCtx{.stop = attemptStop.get_token()};
    Result<void> outcome;
    auto conn = windowsipc::Dial(&pipeCtx, windowsPacketSocket(profile), platform::kLocalSystemSid);
    if (!conn) {
      outcome = Fail(conn.error());
    } else {
      // The pipe object outlives the watch that shuts its socket down, so
      // the watch never touches a descriptor that was closed and reused.
      std::unique_ptr<packetPipe> pipe;
      const int fd = conn->Fd();
      // Shutting the socket down wakes a read or write blocked on the manager, which a stop token
      // alone would not do.
      std::stop_callback closePipe(attemptStop.get_token(), [fd] { ::shutdown(fd, SHUT_RDWR); });
      SessionConfig cfg{.Local = self, .Secrets = local.Secrets, .Peer = start.pin, .Policy = config.Policy(),
                        .Keys = keys};
      quic::Context qctx{.stop = attemptStop.get_token()};
      auto session = DialBound(qctx, config.address, "", cfg);
      if (!session) {
        outcome = Fail(session.error());
        // The pipe was dialled before the session, so the manager can still be told why the
        // handshake failed.
        reportFailedAttempt(*conn, attempt, outcome.error().Message(), config.windows_engine_sid);
      } else {
        Session& s = **session;
        s.limitLifetime(config.sessionLifetime());
        audit::Event ev{.Type = "vpn-session",
                        .SessionID = s.ID(),
                        .ActorSubject = self.subject_id,
                        .ActorInstance = self.device_instance_id,
                        .AgentSubject = start.pin.subject_id,
                        .AgentInstance = start.pin.device_instance_id,
                        .Result = "started",
                        .PolicyVersion = std::string(kSessionProfileName),
                        .AuthorizationKind = "vpn-host-policy"};
        // The start is recorded before the manager hears of the session; if the record fails, no
        // hello is sent and no packet flows.
        outcome = writer.Record(ev);
        if (outcome) {
          // Inside the lambda, TV_CHECK and TV_TRY return into `outcome` rather than out of
          // WindowsEngine, so the closing audit record and the session close below still run.
          outcome = [&]() -> Result<void> {
            // One 20-second limit covers both the hello and the device-ready reply. It is lifted
            // before the connection moves into the packet pipe, since pumping may go on far
            // longer.
            conn->SetDeadline(std::chrono::steady_clock::now() + 20s);
            windowsAuthenticated hello{.PolicyDigest = policyDigest(config),
                                       .Event = "authenticated",
                                       .Profile = std::string(kSessionProfileName),
                                       .Curve = s.Curve(),
                                       .SessionID = s.ID(),
                                       .EngineSID = config.windows_engine_sid};
            TV_CHECK(windowsipc::writeMessageLine(*conn, TV_TRY(codec::EncodeJSON(hello))));
            windowsDeviceReady ready;
            TV_CHECK(windowsipc::windowsMessage(*conn, ready));
            if (ready.Event != "device-ready") return Fail(New("network manager did not authorize packet device"));
            conn->SetDeadline(std::nullopt);
            pipe = std::make_unique<packetPipe>(std::move(*conn), ready.Device);
            LogLine(log, {{"curve", s.Curve()},
                          {"device", pipe->Name()},
                          {"engine_sid", config.windows_engine_sid},
                          {"event", "vpn-authenticated"},
                          {"profile", std::string(kSessionProfileName)},
                          {"session_id", s.ID()}});
            return Pump(qctx, s, *pipe);
          }();
        }
        SessionStats stats = s.Stats();
        ev.Bytes = static_cast<std::int64_t>(stats.tx_bytes + stats.rx_bytes);
        // Stop is tested first because it also breaks the pipe and the pump; otherwise a local
        // stop would be recorded as "failed".
        if (stop.stop_requested()) {
          ev.Result = "canceled";
          ev.ReasonCode = "local-stop";
        } else if (outcome || errors::Is(outcome.error(), ErrFreshHandshakeRequired())) {
          ev.Result = "completed";
        } else {
          ev.Result = "failed";
          ev.ReasonCode = "vpn-session-ended";
        }
        // Reuses the start event, so both records share the session ID and differ only in result,
        // reason and bytes. A failure to write it ends the engine, but only after the session is
        // closed.
        auto ended = writer.Record(ev);
        (void)s.Close();
        if (!ended) return ended;
      }
    }
    attemptStop.request_stop();
    if (stop.stop_requested()) break;
    // Reached after a clean end as well as a failure, in which case the error reads "<nil>".
    LogLine(log, {{"attempt", attempt},
                  {"error", outcome ? std::string("<nil>") : outcome.error().Message()},
                  {"event", "vpn-reconnecting"},
                  {"fresh_handshake_required", true}});
    if (!SleepFor(stop, 1s)) break;
    ++attempt;
  }
  return {};
}

}  // namespace tarnvex::vpn
