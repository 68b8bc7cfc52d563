/*
 * Runs both ends of a one-call enrollment exchange over QUIC. On the server, ServeOn admits
 * connections up to a slot limit and gives each a thread, where handle proves the server's
 * identity, checks the caller's proof, lets Dispatch pick the work and writes the answer. On the
 * client, JoinInvitation builds a claim, exchangeInvitation performs the mirrored steps, and the
 * answer is then checked against the invitation. Both ends share the frame reader and writer and
 * channelBinding, so they derive the same signed bytes.
 */
#include "internal/enrollment/invitation_channel.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "internal/securechannel/config.h"
#include "internal/profile/network_access.h"
#include "internal/enrollment/resource_pull.h"
#include "internal/tunnel/session.h"

namespace tarnvex::vpn {

namespace {

using errors::Fail;
using errors::New;
using Clock = std::chrono::steady_clock;

// The largest frame plus its line feed, 65536 + 1 = 65537 bytes, so a frame the writer accepts
// also fits the reader.
constexpr std::size_t kFrameBuffer = kMaxInvitationFrame + 1;

// One QUIC stream as a byte stream, every call bounded by `ctx`.
class ChannelStream final : public protocol::Stream {
 public:
  ChannelStream(quic::Stream& s, const quic::Context& ctx) : s_(s), ctx_(ctx) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return s_.Read(buf, ctx_); }
  Result<std::size_t> Write(std::span<const std::uint8_t> buf) override {
    TV_CHECK(s_.Write(buf, ctx_));
    return buf.size();
  }

 private:
  quic::Stream& s_;
  const quic::Context& ctx_;
};

// What a proof signs, as JSON. Both peers build it independently, so a field renamed or added on
// one side makes the other side's verification fail.
struct ChannelBindingRecord {
  std::string profile;
  std::string server;
  std::string challenge;
  std::vector<std::uint8_t> exporter;
  codec::Bytes call;
  static codec::FieldList Fields() {
    return {codec::Field<&ChannelBindingRecord::profile>("Profile"),
            codec::Field<&ChannelBindingRecord::server>("Server"),
            codec::Field<&ChannelBindingRecord::challenge>("Challenge"),
            codec::Field<&ChannelBindingRecord::exporter>("Exporter"),
            codec::Field<&ChannelBindingRecord::call>("Call")};
  }
};

// Both ends must ask for the same label and the same 32 bytes; they get equal values only when
// they share the TLS session, which ties a proof to its connection.
Result<std::vector<std::uint8_t>> Export(const quic::Connection& conn) {
  return conn.ExportKeyingMaterial(kInvitationExporterLabel, {}, 32);
}

// The earlier of the caller's deadline and ten seconds from now, with the caller's stop token
// kept. A caller with 1.5 s left gets 1.5 s, one with a minute left gets 10 s.
quic::Context Limit(const quic::Context& ctx) {
  return quic::Context{ctx.stop, std::min(ctx.deadline, Clock::now() + kInvitationExchangeLimit)};
}

// The denial of a failed call: only the state and the code that applies.
InvitationResult Denied(const InvitationService& service, const InvitationCall& call,
                        const Error& err) {
  // The error's text stays on the server. A failed policy pull matches neither branch below and
  // carries no code, nor does a claim that failed for a reason other than these three.
  InvitationResult r;
  r.state = std::string(kResultDenied);
  if (call.operation.empty()) {
    if (errors::Is(err, errOfferGrantExpired())) r.error_code = std::string(kCodeGrantExpired);
    if (errors::Is(err, errOfferGrantChanged())) r.error_code = std::string(kCodeGrantChanged);
    if (errors::Is(err, errOfferRenewalUnavailable())) {
      r.error_code = std::string(kCodeRenewalUnavailable);
    }
  } else if (call.operation == kOperationResources) {
    r.error_code = service.policyOnly() || service.controlService()
                       ? resourceErrorCode(err)
                       : std::string(kResourceUnsupported);
  }
  return r;
}

}  // namespace

Result<void> writeInvitationFrameJSON(protocol::Stream& w, std::string_view json) {
  if (json.size() > kMaxInvitationFrame) return Fail(New("enrollment frame too large"));
  // The line feed is the frame's only delimiter, so `json` must hold no raw one. It is not counted
  // in the limit above: 65536 bytes of JSON go out as 65537.
  std::string frame(json);
  frame.push_back('\n');
  const std::size_t n = TV_TRY(w.Write(codec::AsBytes(frame)));
  if (n < frame.size()) return Fail(protocol::ErrShortWrite());
  return {};
}

Result<std::string> InvitationFrameReader::ReadLine() {
  // Bytes before `scanned` are known to hold no line feed, so each round searches only what the
  // last read added. The first round starts at 0, because an earlier read may have left a whole
  // line behind.
  std::size_t scanned = 0;
  for (;;) {
    if (auto lf = buf_.find('\n', scanned); lf != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      return line;
    }
    scanned = buf_.size();
    if (buf_.size() >= kFrameBuffer) return Fail(New("invitation frame exceeds buffer"));
    std::uint8_t chunk[4096];
    // Reads stop at the buffer's limit: with 65000 bytes held, at most 537 more are requested.
    // Whatever follows the line feed stays in `buf_` for the next call.
    const std::size_t want = std::min(sizeof chunk, kFrameBuffer - buf_.size());
    const std::size_t n = TV_TRY(s_.Read(std::span(chunk, want)));
    if (n == 0) return Fail(buf_.empty() ? protocol::ErrEOF() : protocol::ErrUnexpectedEOF());
    buf_.append(reinterpret_cast<const char*>(chunk), n);
  }
}

Result<std::string> channelBinding(std::span<const std::uint8_t> exported,
                                   const InvitationCall* call, const InvitationHello& hello) {
  ChannelBindingRecord b;
  b.profile = std::string(kSessionProfile);
  b.server = BundleFingerprint(hello.server);
  b.challenge = hello.challenge;
  b.exporter.assign(exported.begin(), exported.end());
  if (call != nullptr) {
    const std::string json = TV_TRY(identity::SigningMessage(*call));
    b.call.emplace(json.begin(), json.end());
  }
  return codec::EncodeJSON(b);
}

// ---- Server ------------------------------------------------------------------

Result<std::unique_ptr<quic::Listener>> InvitationService::Listen(std::string_view address) const {
  quic::TlsConfig tls =
      TV_TRY(securechannel::EnrollmentServerConfig(local_.Data.local, local_.Secrets));
  return quic::Listener::Listen(address, tls, quic::QUICConfig());
}

Result<void> InvitationService::Serve(const quic::Context& ctx, std::string_view address) {
  std::unique_ptr<quic::Listener> listener = TV_TRY(Listen(address));
  return ServeOn(ctx, *listener);
}

// Returns only after every handler thread has been joined, since these use `active` and their Task
// by reference. A stop request is a normal end; an Accept that fails without one is returned as
// the error.
Result<void> InvitationService::ServeOn(const quic::Context& ctx, quic::Listener& listener) {
  struct Task {
    std::atomic<bool> done{false};
    std::thread thread;
  };
  // A list, because each thread keeps a reference to its own Task and list nodes stay in place
  // when others are added or erased.
  std::list<Task> tasks;
  std::atomic<int> active{0};
  auto reap = [&] {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  };
  Result<void> out;
  for (;;) {
    auto conn = listener.Accept(quic::Context{ctx.stop});
    if (!conn) {
      if (!ctx.stop.stop_requested()) out = Fail(conn.error());
      break;
    }
    reap();
    // This thread alone raises the count, so the check and the increment below cannot let two
    // connections into one slot. With `slots_` at 16, the 17th concurrent connection is closed
    // here.
    if (active.load() >= slots_) {
      (void)(*conn)->Close(kChannelCloseBusy, kBusyReason);
      continue;
    }
    ++active;
    Task& task = tasks.emplace_back();
    task.thread = std::thread([this, &task, &active, ctx, c = std::move(*conn)]() mutable {
      handle(ctx, std::move(c));
      --active;
      task.done.store(true);
    });
  }
  for (Task& t : tasks) t.thread.join();
  listener.Close();
  return out;
}

// A policy-only service takes pulls and no claims, a control service takes both, and any other
// service takes claims only. A pull sent to a service that answers none falls through to the
// unsupported error. handle calls this after it has verified the caller's proof.
Result<InvitationResult> InvitationService::Dispatch(const InvitationCall& call) {
  const bool pulls = policy_only_ || control_service_;
  if (call.operation == kOperationPolicy && pulls) {
    InvitationResult r;
    r.policy = TV_TRY(fetchPolicy(call.network_id, call.request.client));
    r.state = std::string(kResultPolicy);
    return r;
  }
  if (call.operation == kOperationResources && pulls) {
    InvitationResult r;
    r.catalog = TV_TRY(fetchResources(call.network_id, call.request.client));
    r.state = std::string(kResultResources);
    return r;
  }
  if (!call.operation.empty() || policy_only_) {
    return Fail(New("unsupported control operation"));
  }
  return Claim(call.id, call.token, call.request);
}

// Any failed step leaves `run` early, and the client then gets no further frame, only the closed
// connection. A failure inside Dispatch is different: it is answered with a denial.
void InvitationService::handle(const quic::Context& ctx, std::unique_ptr<quic::Connection> conn) {
  const quic::Context limit = Limit(ctx);
  auto run = [&]() -> Result<void> {
    std::unique_ptr<quic::Stream> stream = TV_TRY(conn->AcceptStream(limit));
    struct CloseSend {
      quic::Stream& s;
      ~CloseSend() { (void)s.CloseWrite(); }
    } close_send{*stream};
    ChannelStream io(*stream, limit);
    InvitationFrameReader reader(io);

    InvitationStart start;
    TV_CHECK(reader.Read(start));
    if (start.start != kSessionProfile) return Fail(New("unexpected invitation start"));
    InvitationHello hello;
    hello.challenge = TV_TRY(identity::RandomHex(32));
    const std::vector<std::uint8_t> exported = TV_TRY(Export(*conn));
    hello.server = local_.Data.local;
    const std::string server_binding = TV_TRY(channelBinding(exported, nullptr, hello));
    hello.proof = TV_TRY(
        identity::SignProof(kChannelServerDomain, server_binding, hello.server, local_.Secrets));
    TV_CHECK(writeInvitationFrame(io, hello));

    InvitationCall call;
    TV_CHECK(reader.Read(call));
    const std::string client_binding = TV_TRY(channelBinding(exported, &call, hello));
    // Checked before Dispatch, so that a bad proof leads to no work and no change of a record. The
    // signer must be the client named in the request itself.
    TV_CHECK(identity::VerifyProof(call.proof, kChannelClientDomain, call.request.client,
                                   client_binding));
    auto result = Dispatch(call);
    const InvitationResult answer = result ? *result : Denied(*this, call, result.error());
    TV_CHECK(writeInvitationFrame(io, answer));
    // Waiting for the acknowledgement keeps the close below from overtaking the answer. Its
    // content and any read error are ignored, and the limit bounds the wait.
    InvitationAck ack;
    (void)reader.Read(ack);
    return {};
  };
  (void)run();
  (void)conn->Close(kChannelCloseDone, kServerDoneReason);
}

// ---- Client ------------------------------------------------------------------

namespace {

// Closes the connection with "control canceled" when the exchange's limit
// ends or its caller cancels, until it is removed.
class LimitWatch {
 public:
  LimitWatch(quic::Connection& conn, const quic::Context& limit)
      : thread_([this, &conn, limit](std::stop_token own) {
          std::unique_lock lock(mu_);
          std::stop_callback wake(limit.stop, [this] {
            std::lock_guard l(mu_);
            cv_.notify_all();
          });
          cv_.wait_until(lock, own, limit.deadline, [&] { return limit.stop.stop_requested(); });
          if (own.stop_requested()) return;
          lock.unlock();
          (void)conn.Close(kChannelCloseDone, kClientCanceledReason);
        }) {}
  ~LimitWatch() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

// Pins the bundle to the invitation, then checks role, namespace and validity at the current time.
// It does not look at the proof; exchangeInvitation verifies that next, with the bundle accepted
// here. The challenge must be 32 bytes in hex: 63 digits or an upper-case digit fail.
bool HelloMatches(const InvitationHello& hello, const Invitation& endpoint) {
  const identity::Bundle& s = hello.server;
  return BundleFingerprint(s) == endpoint.server_fingerprint &&
         s.certificate_der == endpoint.certificate && s.role == identity::kRoleAgent &&
         s.namespace_ == kIdentityNamespace && s.Validate(codec::Time::Now()) &&
         identity::ValidHex(hello.challenge, 32);
}

}  // namespace

Result<InvitationResult> exchangeInvitation(const quic::Context& ctx, const Invitation& endpoint,
                                            const node::Local& local, InvitationCall call,
                                            InvitationResult* result_out) {
  quic::TlsConfig tls = TV_TRY(securechannel::EnrollmentClientConfig(endpoint.certificate));
  const quic::Context limit = Limit(ctx);
  std::unique_ptr<quic::Connection> conn =
      TV_TRY(quic::Dial(limit, endpoint.address, tls, quic::QUICConfig()));
  auto run = [&]() -> Result<InvitationResult> {
    // Lives only inside `run`, so it is gone before the final Close below chooses the reason.
    LimitWatch watch(*conn, limit);
    std::unique_ptr<quic::Stream> stream = TV_TRY(conn->OpenStream(limit));
    struct CloseSend {
      quic::Stream& s;
      ~CloseSend() { (void)s.CloseWrite(); }
    } close_send{*stream};
    ChannelStream io(*stream, limit);
    InvitationFrameReader reader(io);

    TV_CHECK(writeInvitationFrame(io, InvitationStart{std::string(kSessionProfile)}));
    InvitationHello hello;
    TV_CHECK(reader.Read(hello));
    if (!HelloMatches(hello, endpoint)) return Fail(New("invitation server identity mismatch"));
    const std::vector<std::uint8_t> exported = TV_TRY(Export(*conn));
    const std::string server_binding = TV_TRY(channelBinding(exported, nullptr, hello));
    TV_CHECK(
        identity::VerifyProof(hello.proof, kChannelServerDomain, hello.server, server_binding));
    call.proof = identity::EmptyProof();
    const std::string client_binding = TV_TRY(channelBinding(exported, &call, hello));
    call.proof = TV_TRY(
        identity::SignProof(kChannelClientDomain, client_binding, local.Data.local, local.Secrets));
    TV_CHECK(writeInvitationFrame(io, call));
    InvitationResult result;
    TV_CHECK(reader.Read(result));
    // Stored before the acknowledgement, so the caller sees an answer that arrived even if that
    // write fails or JoinInvitation turns it into an error.
    if (result_out != nullptr) *result_out = result;
    TV_CHECK(writeInvitationFrame(io, InvitationAck{true}));
    return result;
  };
  auto result = run();
  // An exchange that ran out of time or was cancelled ends as the watch would
  // have ended it, whichever of the two saw the limit first.
  const bool ended = limit.stop.stop_requested() || Clock::now() >= limit.deadline;
  (void)conn->Close(kChannelCloseDone, ended ? kClientCanceledReason : kClientDoneReason);
  return result;
}

Result<InvitationResult> JoinInvitation(const quic::Context& ctx, const std::string& state_dir,
                                        std::string_view backend, const Invitation& invitation,
                                        const EnrollmentRequest& request,
                                        InvitationResult* result_out) {
  node::Local local = TV_TRY(enrollmentLocal(state_dir, backend, kModeClient));
  // Checked before dialing: the call is signed with the local key, so a request naming another
  // client would fail the server's proof check.
  if (BundleFingerprint(local.Data.local) != BundleFingerprint(request.client)) {
    return Fail(New("local request identity differs"));
  }
  InvitationCall call;
  call.id = invitation.id;
  call.token = invitation.token;
  call.request = request;
  InvitationResult result = TV_TRY(exchangeInvitation(ctx, invitation, local, call, result_out));
  if (result.state == kInvitationApproved) {
    if (!result.offer) return Fail(New("approved configuration missing"));
    // Encoded again because ParseConnectionOffer takes JSON. It checks the offer against the
    // pinned server and this request, and a failure there discards the approval.
    const std::string json = TV_TRY(codec::EncodeJSON(*result.offer));
    TV_CHECK(ParseConnectionOffer(json, invitation.server_fingerprint, request));
    return result;
  }
  if (result.state == kInvitationPending || result.state == kInvitationActivating) {
    if (result.offer) return Fail(New("unapproved configuration returned"));
    return result;
  }
  // Any other state, even one unknown here, counts as a denial. Only the three renewal codes keep
  // their meaning; the rest share one message.
  if (result.error_code == kCodeGrantChanged) return Fail(errOfferGrantChanged());
  if (result.error_code == kCodeGrantExpired) return Fail(errOfferGrantExpired());
  if (result.error_code == kCodeRenewalUnavailable) return Fail(errOfferRenewalUnavailable());
  return Fail(New("invitation rejected, expired or already used"));
}

}  // namespace tarnvex::vpn
