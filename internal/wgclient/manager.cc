/*
 * Runs one tunnel as a service and carries the pipe exchange that steers it. Serve wraps Run for
 * the service dispatcher; Run loads the record and the intent, starts a manager and hands accepted
 * connections to detached threads, where handle reads one request, acts under mu_ and writes one
 * JSON line back. Control is the other end of that pipe. Methods ending in Locked expect the
 * caller to hold mu_, which guards the tunnel state; wake_mu_ guards just the flag raised by a
 * device's exit, which the retry thread turns into a teardown and a later restart.
 */
#include "internal/wgclient/manager.h"

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "internal/platform/sid.h"
#include "internal/scm/scm.h"
#include "internal/scm/service.h"
#include "internal/wgclient/files.h"
#include "internal/windowsipc/slots.h"

namespace tarnvex::wgclient {
namespace {

using namespace std::chrono_literals;

// Bounds an exchange on both ends: handle sets it on the accepted connection, Control on the
// dialled one.
constexpr auto kExchangeLimit = 20s;
constexpr auto kRetryPeriod = 5s;
// Connections handled at once: the owner's, and root's own.
constexpr int kPipeSlots = 8;

const char* const kInterfaceFailed = "WireGuard virtual interface could not be created";
const char* const kEngineFailed = "official WireGuard engine could not apply configuration";

// Does not check that the input ends after the value, which is what lets readRequest try a growing
// buffer and ignore trailing bytes.
template <class T>
Result<T> DecodeFirst(std::string_view data) {
  codec::JSONReader r(data, codec::DecodeOptions{.allow_unknown = true});
  T v;
  TV_CHECK(codec::ReadJSON(r, v));
  return v;
}

// A decoding failure that more bytes could still mend.
bool IncompleteJSON(const Error& err) {
  // Matched by text, so these strings must stay equal to the decoder's own; otherwise a request
  // arriving in two pieces would be refused after the first.
  const std::string& text = err.Message();
  return text == "EOF" || text == "unexpected EOF";
}

}  // namespace

Result<Request> DecodeRequest(std::string_view data) { return DecodeFirst<Request>(data); }
Result<response> DecodeResponse(std::string_view data) { return DecodeFirst<response>(data); }

// Bytes that can no longer become a request (not JSON, an "action" that is
// not text) are refused as soon as they arrive.
Result<Request> readRequest(windowsipc::Conn& conn) {
  std::string buf;
  char chunk[kMaxRequest];
  while (buf.size() < kMaxRequest) {
    // The span shrinks with what is buffered, so the total cannot pass the limit: with 1000 bytes
    // held, at most 24 more are read.
    auto n = conn.Read(std::span<char>(chunk, kMaxRequest - buf.size()));
    if (!n) return errors::Fail(n.error());
    buf.append(chunk, *n);
    // The value may already be complete; what follows it is not read.
    auto req = DecodeRequest(buf);
    if (req) return req;
    // Only a value cut short by the end of what arrived so far is worth
    // waiting for; anything else never becomes a request.
    if (!IncompleteJSON(req.error())) return errors::Fail(req.error());
  }
  return errors::Fail(errors::New("WireGuard request exceeds 1024 bytes"));
}

// ---- intent -----------------------------------------------------------------

Result<void> writeIntent(std::string_view id, bool up) {
  // Named per profile: the profile's next write removes what a write
  // killed before its rename left.
  const std::string prefix = ".intent-" + std::string(id) + "-";
  platform::RemoveTemporaries(StateDir(), prefix);
  return replaceProtected(prefix, IntentPath(id), up ? "up\n" : "down\n");
}

Result<bool> readIntent(std::string_view id) {
  auto data = readInput(IntentPath(id), kMaxIntent);
  if (!data) {
    // Absence is the one read failure taken as an answer; others reach Run, which then refuses to
    // start.
    if (data.error().Errno() == ENOENT) return true;
    return errors::Fail(data.error());
  }
  return *data == "up\n";
}

// ---- manager ------------------------------------------------------------------

manager::manager(Installed installed, bool requested) : installed_(std::move(installed)), requested_(requested) {
  // Protocol and address are set once here; downLocked leaves them alone, so a stopped tunnel
  // still reports them.
  status_.protocol = std::string(kProtocol);
  status_.state = "down";
  status_.address = installed_.config.address.String();
}

manager::~manager() {
  // Assigning an empty jthread stops and joins the retry thread. This must come before down(), or
  // a retry already under way could bring the tunnel up again after it.
  retry_ = std::jthread();
  down();
}

void manager::Start(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    if (requested_) (void)upLocked();
  }
  // The loop has to end on either the service's stop or the jthread's own, so both are merged into
  // one token.
  retry_ = std::jthread([this, stop](std::stop_token own) {
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    RetryLoop(both.get_token());
  });
}

void manager::RetryLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    bool ended;
    {
      std::unique_lock lock(wake_mu_);
      // Returns early on a stop or a device exit; otherwise it times out after 5 s and the loop
      // tries a wanted but missing tunnel again.
      wake_cv_.wait_for(lock, stop, kRetryPeriod, [&] { return device_ended_; });
      if (stop.stop_requested()) return;
      ended = device_ended_;
      // Consumed under wake_mu_, which is released before mu_ is taken, so this thread does not
      // hold both.
      device_ended_ = false;
    }
    std::lock_guard lock(mu_);
    // A device that ended is reported now and started again a full period
    // later, so that its failure stays visible and a failing device does
    // not restart in a loop.
    if (ended) {
      reapLocked();
      continue;
    }
    if (requested_ && !engine_) (void)upLocked();
  }
}

// Builds the tunnel in stages and stores it in the members only when the last has succeeded. A
// non-null engine_ therefore means a fully configured tunnel, and a failed attempt leaves nothing
// for downLocked to undo. The reason stays in last_error.
Result<void> manager::upLocked() {
  if (engine_) return {};
  status_.last_error.clear();
  const Config& cfg = installed_.config;
  if (auto r = preflight(cfg); !r) {
    status_.last_error = r.error().Message();
    return errors::Fail(r.error());
  }
  const std::string name = AdapterName(installed_.id);
  auto adapter = CreateAdapter(name, static_cast<std::uint32_t>(cfg.mtu));
  if (!adapter) {
    status_.last_error = kInterfaceFailed;
    return errors::Fail(errors::New(kInterfaceFailed));
  }
  // Name and index are read now because the adapter is moved into the device below.
  const std::string adapter_name = (*adapter)->Name();
  const int index = (*adapter)->Index();
  auto engine_failed = [&]() -> Result<void> {
    status_.last_error = kEngineFailed;
    return errors::Fail(errors::New(kEngineFailed));
  };
  auto device = Device::Create(std::move(*adapter));
  if (!device) return engine_failed();
  std::unique_ptr<Device> dev = std::move(*device);
  // Runs on the device's thread and only raises the flag. It does not take mu_, so it can fire
  // while a bring-up or teardown holds that mutex.
  dev->OnExit([this] {
    {
      std::lock_guard lock(wake_mu_);
      device_ended_ = true;
    }
    wake_cv_.notify_all();
  });
  {
    // A name that does not resolve ends in the same general engine message as a refused
    // configuration; the detailed cause is not passed on.
    auto resolved = resolveEndpoints(cfg);
    Result<std::string> text = resolved ? UAPI(*resolved) : Result<std::string>(errors::Fail(resolved.error()));
    bool ok = text && dev->Set(*text) && dev->Up();
    if (text) std::fill(text->begin(), text->end(), '\0');
    if (!ok) {
      dev->Close();
      return engine_failed();
    }
  }
  auto cleanup = configure(index, cfg);
  if (!cleanup) {
    dev->Close();
    status_.last_error = cleanup.error().Message();
    return errors::Fail(cleanup.error());
  }
  // From here downLocked owns the undoing: cleanup_ for what configure set, engine_ for the
  // device.
  engine_ = std::move(dev);
  cleanup_ = std::move(*cleanup);
  status_.device = adapter_name;
  status_.state = "connecting";
  return {};
}

// Can be called repeatedly, since both members are emptied once used. last_error is kept, so the
// cause of a failure is still reported after "down".
void manager::downLocked() {
  if (cleanup_) {
    // Runs while the device still exists, because it undoes settings made on that device's
    // interface.
    cleanup_();
    cleanup_ = nullptr;
  }
  if (engine_) {
    engine_->Close();
    engine_.reset();
  }
  status_.state = "down";
  status_.device.clear();
  status_.rx = 0;
  status_.tx = 0;
  status_.last_handshake = 0;
}

void manager::reapLocked() {
  if (!engine_) return;
  auto ended = engine_->Exited();
  // The wake-up flag may stem from a device already replaced or closed, so the current one is
  // asked itself; a running one is left alone.
  if (!ended) return;
  downLocked();
  status_.last_error = "WireGuard device stopped unexpectedly: " + *ended;
}

void manager::down() {
  std::lock_guard lock(mu_);
  downLocked();
}

Status manager::snapshotLocked() {
  // Live figures go into a copy. Failed statistics thus alter last_error in this reply only, and
  // the stored state remains "connecting": a handshake time of 0 reports that, 1700000000 reports
  // "connected".
  Status s = status_;
  s.configuration = Public(installed_.config);
  if (engine_) {
    auto text = engine_->Get();
    if (!text) {
      s.last_error = "WireGuard statistics unavailable";
      return s;
    }
    DeviceStats stats = ParseStats(*text);
    s.rx = stats.rx;
    s.tx = stats.tx;
    s.last_handshake = stats.last_handshake;
    if (stats.last_handshake > 0) s.state = "connected";
  }
  return s;
}

response manager::Act(std::string_view action) {
  std::lock_guard lock(mu_);
  return ActLocked(action);
}

response manager::ActLocked(std::string_view action) {
  Result<void> result;
  if (action == "up") {
    // The intent is stored before anything changes. If the write fails, requested_ and the tunnel
    // stay as they were, so a restart cannot contradict what the caller was told.
    result = writeIntent(installed_.id, true);
    if (result) {
      // Stays true even if the bring-up below fails, which keeps the retry loop trying.
      requested_ = true;
      result = upLocked();
    }
  } else if (action == "down") {
    result = writeIntent(installed_.id, false);
    if (result) {
      requested_ = false;
      downLocked();
    }
  } else if (action != "status") {
    result = errors::Fail(errors::New("unknown WireGuard operation"));
  }
  response reply;
  reply.status = snapshotLocked();
  if (!result) reply.error = result.error().Message();
  return reply;
}

void manager::handle(windowsipc::Conn conn) {
  conn.SetDeadline(std::chrono::steady_clock::now() + kExchangeLimit);
  auto req = readRequest(conn);
  if (!req) return;
  // The mutex is held until the reply is written.
  std::lock_guard lock(mu_);
  // Calls ActLocked rather than Act, as mu_ is not recursive and is already held.
  response reply = ActLocked(req->action);
  auto json = codec::EncodeJSON(reply);
  if (json) (void)conn.Write(*json + "\n");
}

// ---- service body ---------------------------------------------------------------

Result<void> Run(std::stop_token stop, std::string_view id) {
  Installed installed = TV_TRY(ReadInstalled(id));
  TV_CHECK(requireAdmin());
  std::unique_ptr<windowsipc::Listener> listener = TV_TRY(windowsipc::Listen(PipeName(id), installed.owner));
  auto requested = readIntent(id);
  if (!requested) {
    listener->Close();
    return errors::Fail(requested.error());
  }
  manager m(std::move(installed), *requested);

  // Connections in progress; the manager and the slots outlive them.
  windowsipc::ConnectionSlots slots(kPipeSlots, kPipeSlots);
  std::mutex conns_mu;
  std::condition_variable conns_cv;
  int conns = 0;

  std::jthread closer([&](std::stop_token own) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    std::stop_source either;
    std::stop_callback a(stop, [&] { either.request_stop(); });
    std::stop_callback b(own, [&] { either.request_stop(); });
    // The predicate is always false, so only a stop ends this wait, at once if it was requested
    // earlier.
    cv.wait(lock, either.get_token(), [] { return false; });
    m.down();
    // Closing the listener is what releases the accept loop from a blocked Accept.
    listener->Close();
  });

  // Returns after the first bring-up attempt, so the first reply already shows its outcome.
  m.Start(stop);

  Result<void> result;
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      // After a stop the failed Accept is the closer's doing and counts as success; without one it
      // is a real error.
      if (!stop.stop_requested()) result = errors::Fail(conn.error());
      break;
    }
    auto slot = slots.Take(*conn);
    if (!slot) continue;  // closed at once, without a reply
    {
      std::lock_guard lock(conns_mu);
      ++conns;
    }
    std::thread([&m, &conns_mu, &conns_cv, &conns, c = std::move(*conn), s = std::move(*slot)]() mutable {
      m.handle(std::move(c));
      {
        // Gives the slot back before the count drops, since slots is a local of Run and may be
        // gone once the count reaches zero.
        auto held = std::move(s);
      }
      std::lock_guard lock(conns_mu);
      // Notifies with the mutex held, so Run cannot return and destroy the condition variable
      // during the call.
      if (--conns == 0) conns_cv.notify_all();
    }).detach();
  }
  closer.request_stop();
  closer.join();
  m.down();
  std::unique_lock lock(conns_mu);
  conns_cv.wait(lock, [&] { return conns == 0; });
  return result;
}

Result<void> Serve(std::stop_token, std::string_view id) {
  bool service = TV_TRY(scm::IsService());
  if (!service) return errors::Fail(errors::New("WireGuard manager must run as its installed system service"));
  const std::string profile(id);
  return scm::RunService(ServiceName(id), [profile](scm::ServiceContext& ctx) -> scm::ExitCode {
    (void)ctx.SetStatus(scm::State::kStartPending);
    constexpr std::uint32_t kAccepted = scm::kAcceptStop | scm::kAcceptShutdown;
    std::stop_source cancel;
    std::stop_source done;
    Result<void> result;
    std::thread body([&] {
      result = Run(cancel.get_token(), profile);
      // Wakes the control loop below when Run ends, whether by a stop or by its own failure.
      done.request_stop();
    });
    (void)ctx.SetStatus(scm::State::kRunning, kAccepted);
    bool stopping = false;
    for (;;) {
      auto req = ctx.NextRequest(done.get_token());
      if (!req) break;
      if (*req == scm::Control::kInterrogate) {
        (void)ctx.SetStatus(stopping ? scm::State::kStopPending : scm::State::kRunning, stopping ? 0 : kAccepted);
      } else if (*req == scm::Control::kStop || *req == scm::Control::kShutdown) {
        stopping = true;
        (void)ctx.SetStatus(scm::State::kStopPending);
        // The loop goes on after this, so status queries are still answered while Run winds down.
        cancel.request_stop();
      }
    }
    body.join();
    return scm::ExitCode{false, result ? 0u : 1u};
  });
}

// ---- client -------------------------------------------------------------------------

Result<Status> Control(std::stop_token stop, std::string_view id, std::string_view action, Status* status_out,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!ValidID(id)) return errors::Fail(errors::New("invalid WireGuard profile"));
  if (action != "status" && action != "up" && action != "down")
    return errors::Fail(errors::New("invalid WireGuard operation"));
  windowsipc::Context ctx{stop, deadline};
  windowsipc::Conn conn = TV_TRY(windowsipc::Dial(&ctx, PipeName(id), platform::kLocalSystemSid));
  auto limit = std::chrono::steady_clock::now() + kExchangeLimit;
  if (deadline && *deadline < limit) limit = *deadline;
  conn.SetDeadline(limit);
  // Ending the caller's context aborts a pending read or write.
  const int fd = conn.Fd();
  // Declared after conn and so destroyed first: the callback cannot shut down a descriptor number
  // that has been closed and reused.
  std::stop_callback abort(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });

  Request req{std::string(action)};
  std::string line = TV_TRY(codec::EncodeJSON(req)) + "\n";
  TV_CHECK(conn.Write(line));
  std::string buf;
  char chunk[4096];
  // Stops at the newline, at end of stream or past the limit. One read can overshoot, up to 65536
  // + 4096 = 69632 bytes, hence the cut below.
  while (buf.size() <= kMaxReply && buf.find('\n') == std::string::npos) {
    auto n = conn.Read(std::span<char>(chunk, sizeof chunk));
    if (!n) {
      if (errors::Is(n.error(), windowsipc::ErrEOF())) break;
      return errors::Fail(n.error());
    }
    buf.append(chunk, *n);
  }
  if (buf.size() > kMaxReply) buf.resize(kMaxReply);
  response reply = TV_TRY(DecodeResponse(buf));
  // Filled before the error check, so a caller whose "up" failed still receives the status.
  if (status_out) *status_out = reply.status;
  if (!reply.error.empty()) return errors::Fail(errors::New(reply.error));
  return reply.status;
}

}  // namespace tarnvex::wgclient
