#include "internal/tunnel/session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/codec/encoding.h"
#include "internal/codec/time.h"
#include "internal/crypto/hash.h"
#include "internal/crypto/random.h"
#include "internal/identity/proof.h"
#include "internal/netif/tun.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/stream.h"
#include "internal/securechannel/config.h"

namespace tarnvex::vpn {

const Error& ErrOutsidePolicy() {
  return netif::ErrOutsidePolicy();
}

const Error& ErrFreshHandshakeRequired() {
  static const Error err = errors::New("a fresh hybrid handshake is required");
  return err;
}

const Error& ErrEndOfStream() {
  return protocol::ErrEOF();
}

Error packetTransportError(const Error& err) {
  if (errors::Is(err, quic::ApplicationClose(kCloseFreshHandshake)))
    return ErrFreshHandshakeRequired();
  if (errors::Is(err, quic::ApplicationClose(kCloseNormal))) return ErrEndOfStream();
  return err;
}

vpn::Policy reversed(const vpn::Policy& p) {
  vpn::Policy r = p;
  std::swap(r.local, r.peer);
  return r;
}

Result<std::vector<std::uint8_t>> PolicyHash(const vpn::Policy& p) {
  const std::vector<std::uint8_t> encoded = TV_TRY(codec::Marshal(p));
  const crypto::Sha256Digest d = crypto::Sha256(encoded);
  return std::vector<std::uint8_t>(d.begin(), d.end());
}

namespace {

using Clock = std::chrono::steady_clock;

// The control stream as a byte stream for protocol frames, every call bounded
// by the handshake's context. What is written waits for Send, Finish or the
// next read, so that each frame goes out whole in one hand-over (a header
// never in a packet of its own), and the last one with the end of the stream.
class ControlStream final : public protocol::Stream {
 public:
  ControlStream(quic::Stream& s, const quic::Context& ctx, std::chrono::milliseconds linger)
      : s_(s), ctx_(ctx), linger_(linger) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    TV_CHECK(Send());
    return s_.Read(buf, ctx_);
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> buf) override {
    pending_.insert(pending_.end(), buf.begin(), buf.end());
    return buf.size();
  }
  // Sends what was written since the last hand-over.
  Result<void> Send() {
    if (pending_.empty()) return {};
    auto sent = s_.Write(pending_, ctx_);
    pending_.clear();
    return sent;
  }
  // Sends what was written and the end of this side of the stream.
  Result<void> Finish() {
    auto sent = s_.WriteAndClose(pending_, ctx_);
    pending_.clear();
    return sent;
  }
  // At most the end-of-stream check's time (a second by default) of the
  // handshake's time.
  quic::Context Linger() const {
    return quic::Context{ctx_.stop, std::min(ctx_.deadline, Clock::now() + linger_)};
  }

 private:
  quic::Stream& s_;
  const quic::Context& ctx_;
  std::chrono::milliseconds linger_;
  std::vector<std::uint8_t> pending_;
};

// One frame, sent at once.
template <class T>
Result<void> Send(ControlStream& stream, const T& record) {
  TV_CHECK(protocol::Write(stream, record));
  return stream.Send();
}

Error Rejected(std::string_view message) {
  return errors::New(std::string(message));
}

// The endpoint's keys: the ones it loaded, when they are its own, or loaded
// now (which checks the secrets against the bundle).
Result<std::shared_ptr<const identity::Signer>> SessionKeys(const SessionConfig& cfg) {
  if (!cfg.Keys) return identity::Signer::Load(cfg.Local, cfg.Secrets);
  if (!cfg.Keys->LoadedFrom(cfg.Local, cfg.Secrets)) {
    return errors::Fail(errors::New("endpoint keys were not loaded from the session's identity"));
  }
  return cfg.Keys;
}

// Steps that need no stream: identities, policy binding, TLS state.
Result<void> CheckEndpoints(const quic::Connection& conn, bool client, const SessionConfig& cfg) {
  const codec::Time now = codec::Time::Now().UTC();
  TV_CHECK(cfg.Peer.Validate(now));
  TV_CHECK(cfg.Local.Validate(now));
  if (cfg.Local.namespace_ != cfg.Peer.namespace_)
    return errors::Fail(Rejected("VPN namespace mismatch"));
  const std::string_view local_role = client ? identity::kRoleAdmin : identity::kRoleAgent;
  const std::string_view peer_role = client ? identity::kRoleAgent : identity::kRoleAdmin;
  if (cfg.Local.role != local_role || cfg.Peer.role != peer_role) {
    return errors::Fail(Rejected("VPN identity role mismatch"));
  }
  if (cfg.Policy.access) {
    const identity::Bundle& server = client ? cfg.Peer : cfg.Local;
    const identity::Bundle& client_bundle = client ? cfg.Local : cfg.Peer;
    if (identity::BundleFingerprint(server) !=
            identity::BundleFingerprint(cfg.Policy.access->server) ||
        identity::BundleFingerprint(client_bundle) != cfg.Policy.access->client_fingerprint) {
      return errors::Fail(
          Rejected("signed network policy is bound to different endpoint identities"));
    }
  }
  const quic::HandshakeInfo& hs = conn.Handshake();
  if (hs.version != 0x0304 || hs.group_id != quic::kGroupX25519MLKEM768 ||
      hs.alpn != kSessionALPN || hs.resumed || hs.early_data || !conn.DatagramsEnabled()) {
    return errors::Fail(Rejected("VPN requires a fresh hybrid TLS 1.3 datagram connection"));
  }
  if (hs.peer_certificates.size() != 1 ||
      hs.peer_certificates.front() != cfg.Peer.certificate_der) {
    return errors::Fail(Rejected("VPN certificate does not match pinned peer"));
  }
  return {};
}

Result<Hello> OwnHello(const vpn::Policy& policy) {
  Hello h;
  h.profile = std::string(kSessionProfile);
  h.nonce.resize(32);
  TV_CHECK(crypto::RandomBytes(h.nonce));
  h.policy_hash = TV_TRY(PolicyHash(policy));
  return h;
}

Result<void> CheckPeerHello(const Hello& h, const std::vector<std::uint8_t>& expected_hash) {
  if (h.profile != kSessionProfile || h.nonce.size() != 32 || h.policy_hash.size() != 32 ||
      h.policy_hash != expected_hash) {
    return errors::Fail(Rejected("VPN profile or peer route policy mismatch"));
  }
  return {};
}

std::vector<std::uint8_t> DigestBytes(const crypto::Sha256Digest& d) {
  return {d.begin(), d.end()};
}

// The exchange on the control stream: hellos, proofs and finish. Returns M.
Result<std::vector<std::uint8_t>> Exchange(quic::Connection& conn, ControlStream& stream,
                                           bool client, const SessionConfig& cfg,
                                           const identity::Signer& keys,
                                           const vpn::Policy& policy) {
  const Hello own = TV_TRY(OwnHello(policy));
  const std::vector<std::uint8_t> expected_hash = TV_TRY(PolicyHash(reversed(policy)));
  Hello peer;
  if (client) {
    TV_CHECK(Send(stream, own));
    TV_CHECK(protocol::Read(stream, peer));
    TV_CHECK(CheckPeerHello(peer, expected_hash));
  } else {
    TV_CHECK(protocol::Read(stream, peer));
    TV_CHECK(Send(stream, own));
    if (auto r = CheckPeerHello(peer, expected_hash); !r) {
      // The client judges this hello too: give it the chance to read it
      // before the connection closes, for a short while.
      (void)stream.Finish();
      (void)conn.Wait(stream.Linger());
      return errors::Fail(r.error());
    }
  }

  const crypto::Sha256Digest local_digest = TV_TRY(cfg.Local.Digest());
  const crypto::Sha256Digest peer_digest = TV_TRY(cfg.Peer.Digest());
  ProofBinding pb;
  pb.binding.profile = std::string(kSessionProfile);
  pb.binding.client_digest = DigestBytes(client ? local_digest : peer_digest);
  pb.binding.server_digest = DigestBytes(client ? peer_digest : local_digest);
  pb.binding.client_hello = client ? own : peer;
  pb.binding.server_hello = client ? peer : own;
  const std::vector<std::uint8_t> binding = TV_TRY(codec::Marshal(pb.binding));
  const crypto::Sha256Digest binding_hash = crypto::Sha256(binding);
  pb.exporter = TV_TRY(conn.ExportKeyingMaterial(kSessionExporterLabel, binding_hash, 32));
  std::vector<std::uint8_t> m = TV_TRY(codec::Marshal(pb));

  identity::ProofSet peer_proof;
  if (client) {
    const identity::ProofSet proof = TV_TRY(keys.Sign(kClientProofDomain, m));
    TV_CHECK(Send(stream, proof));
    TV_CHECK(protocol::Read(stream, peer_proof));
    TV_CHECK(identity::VerifyProof(peer_proof, kServerProofDomain, cfg.Peer, m));
  } else {
    // Signed while the client signs its own; sent only once the client's
    // proof holds.
    const identity::ProofSet proof = TV_TRY(keys.Sign(kServerProofDomain, m));
    TV_CHECK(protocol::Read(stream, peer_proof));
    TV_CHECK(identity::VerifyProof(peer_proof, kClientProofDomain, cfg.Peer, m));
    TV_CHECK(Send(stream, proof));
  }

  // Each side ends its half of the stream with its last frame, so the end
  // the other side checks for arrives with that frame, not a round trip
  // later.
  const std::string profile(kSessionProfile);
  std::string finish;
  if (client) {
    TV_CHECK(protocol::Write(stream, profile));
    TV_CHECK(stream.Finish());
    TV_CHECK(protocol::Read(stream, finish));
    if (finish != kSessionProfile)
      return errors::Fail(Rejected("invalid VPN finish acknowledgement"));
  } else {
    TV_CHECK(protocol::Read(stream, finish));
    if (finish != kSessionProfile) return errors::Fail(Rejected("invalid VPN finish"));
    TV_CHECK(protocol::Write(stream, profile));
    TV_CHECK(stream.Finish());
  }
  return m;
}

// The peer must end its side of the control stream, with nothing more, soon.
Result<void> CleanEnd(quic::Stream& s, const quic::Context& limit,
                      std::chrono::milliseconds check) {
  quic::Context ctx{limit.stop, std::min(limit.deadline, Clock::now() + check)};
  TV_CHECK(s.CloseWrite());  // (again, when the last frame ended it already)
  std::uint8_t byte;
  auto n = s.Read(std::span(&byte, 1), ctx);
  if (n && *n == 0) return {};
  return errors::Fail(errors::Errorf("VPN control stream not cleanly finished: {}",
                                     n ? "<nil>" : n.error().Message()));
}

}  // namespace

Result<std::unique_ptr<Session>> authenticate(const quic::Context& ctx,
                                              std::unique_ptr<quic::Connection> conn, bool client,
                                              const SessionConfig& cfg,
                                              const HandshakeOptions& options) {
  auto run = [&]() -> Result<std::unique_ptr<Session>> {
    TV_CHECK(cfg.Policy.Validate());
    vpn::Policy policy = cfg.Policy;
    const auto keys = TV_TRY(SessionKeys(cfg));
    TV_CHECK(CheckEndpoints(*conn, client, cfg));

    const quic::Context limit{ctx.stop, std::min(ctx.deadline, Clock::now() + options.limit)};
    std::unique_ptr<quic::Stream> stream =
        client ? TV_TRY(conn->OpenStream(limit)) : TV_TRY(conn->AcceptStream(limit));
    ControlStream control(*stream, limit, options.end_of_stream_check);
    auto m = Exchange(*conn, control, client, cfg, *keys, policy);
    if (m) {
      auto end = CleanEnd(*stream, limit, options.end_of_stream_check);
      if (!end) m = errors::Fail(end.error());
    }
    if (!m) {
      // A blocked peer learns of the end at once.
      if (errors::Is(m.error(), quic::ErrTimeout) || errors::Is(m.error(), quic::ErrCanceled))
        stream->Cancel(1);
      (void)stream->CloseWrite();
      return errors::Fail(m.error());
    }
    const crypto::Sha256Digest sum = crypto::Sha256(*m);
    std::string id = codec::HexEncode(std::span(sum).first(16));
    return std::unique_ptr<Session>(new Session(std::move(conn), std::move(policy), std::move(id)));
  };
  auto session = run();
  if (!session) (void)conn->Close(kCloseRejected, "VPN authentication rejected");
  return session;
}

Result<std::unique_ptr<Session>> Dial(const quic::Context& ctx, std::string_view address,
                                      const SessionConfig& cfg, const HandshakeOptions& options) {
  return DialBound(ctx, address, "", cfg, options);
}

namespace {

bool IsIPv4Literal(std::string_view host) {
  in_addr a;
  return inet_pton(AF_INET, std::string(host).c_str(), &a) == 1;
}

// "ip:port" with an IPv4 literal, as UDP over IPv4 resolves it.
Result<void> CheckIPv4Address(std::string_view address) {
  const auto colon = address.rfind(':');
  const std::string_view host =
      colon == std::string_view::npos ? address : address.substr(0, colon);
  if (!IsIPv4Literal(host)) {
    return errors::Fail(errors::Errorf("address {}: no suitable address found", address));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Session>> DialBound(const quic::Context& ctx, std::string_view address,
                                           std::string_view bind_address, const SessionConfig& cfg,
                                           const HandshakeOptions& options) {
  TV_CHECK(cfg.Policy.Validate());
  // The keys are checked and derived once, for the TLS handshake and the
  // session handshake alike.
  SessionConfig with_keys = cfg;
  with_keys.Keys = TV_TRY(SessionKeys(cfg));
  const quic::TlsConfig tls = TV_TRY(securechannel::VPNClientConfig(*with_keys.Keys, cfg.Peer));
  std::string local;
  if (!bind_address.empty()) {
    local = bind_address.find(':') != std::string_view::npos
                ? "[" + std::string(bind_address) + "]:0"
                : std::string(bind_address) + ":0";
    TV_CHECK(CheckIPv4Address(local));
    TV_CHECK(CheckIPv4Address(address));
    local = std::string(bind_address);
  }
  // The session's hello goes out beside the client's Finished: a server
  // that refuses this client's certificate fails the exchange instead.
  quic::Config qc = quic::QUICConfig();
  qc.dial_returns_before_confirmation = true;
  std::unique_ptr<quic::Connection> conn = TV_TRY(quic::Dial(ctx, address, tls, qc, local));
  return authenticate(ctx, std::move(conn), true, with_keys, options);
}

Result<std::unique_ptr<Session>> Accept(const quic::Context& ctx, quic::Listener& listener,
                                        const SessionConfig& cfg, const HandshakeOptions& options) {
  std::unique_ptr<quic::Connection> conn = TV_TRY(listener.Accept(ctx));
  return authenticate(ctx, std::move(conn), false, cfg, options);
}

// ---------------------------------------------------------------------------
// Session.

// One thread ends the lifetimes of every session of the process.
class LifetimeTimer {
 public:
  static LifetimeTimer& Get() {
    static auto* timer = new LifetimeTimer();  // lives as long as the process
    return *timer;
  }

  // The thread is woken only when `end` comes before the time it waits for:
  // otherwise it finds the session there when it wakes anyway.
  void Arm(Session* s, Clock::time_point end) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      Insert(s, end);
      wake = end < waiting_until_;
    }
    if (wake) cv_.notify_all();
  }
  // Moves the end of an armed session; nothing for one that expired or was
  // disarmed.
  void Reschedule(Session* s, Clock::time_point end) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      auto it = index_.find(s);
      if (it == index_.end()) return;
      queue_.erase(it->second);
      index_.erase(it);
      Insert(s, end);
      wake = end < waiting_until_;
    }
    if (wake) cv_.notify_all();
  }
  // Once this returns the timer never touches `s` again.
  void Disarm(Session* s) {
    std::unique_lock lock(mu_);
    if (auto it = index_.find(s); it != index_.end()) {
      queue_.erase(it->second);
      index_.erase(it);
    }
    fired_.wait(lock, [&] { return firing_ != s; });
  }

 private:
  LifetimeTimer() = default;

  void Insert(Session* s, Clock::time_point end) { index_[s] = queue_.emplace(end, s); }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        waiting_until_ = Clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      const auto first = queue_.begin();
      // A copy: the entry may go while the lock is released.
      const Clock::time_point end = first->first;
      if (Clock::now() < end) {
        waiting_until_ = end;
        cv_.wait_until(lock, end);
        continue;
      }
      waiting_until_ = Clock::time_point::min();  // busy: it looks again before waiting
      Session* s = first->second;
      index_.erase(s);
      queue_.erase(first);
      firing_ = s;
      lock.unlock();
      s->Expire();
      lock.lock();
      firing_ = nullptr;
      fired_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable fired_;
  std::multimap<Clock::time_point, Session*> queue_;
  std::unordered_map<Session*, std::multimap<Clock::time_point, Session*>::iterator> index_;
  Session* firing_ = nullptr;
  // Until when the thread waits; before it first waits, and while it runs,
  // a time no end comes before.
  Clock::time_point waiting_until_ = Clock::time_point::min();
  std::thread thread_;
};

Session::Session(std::unique_ptr<quic::Connection> conn, vpn::Policy policy, std::string id)
    : conn_(std::move(conn)), policy_(std::move(policy)), id_(std::move(id)) {
  LifetimeTimer::Get().Arm(this, Clock::now() + kSessionLifetime);
}

Session::~Session() {
  (void)Close();
}

void Session::Expire() {
  (void)conn_->Close(kCloseFreshHandshake, "fresh hybrid handshake required");
}

void Session::limitLifetime(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero() || d >= kSessionLifetime) return;
  LifetimeTimer::Get().Reschedule(this,
                                  Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

std::string Session::Curve() const {
  return conn_->Handshake().group_name;
}

Result<void> Session::Send(std::span<const std::uint8_t> packet) {
  const PacketVerdict v = policy_.Judge(false, packet);
  if (v != PacketVerdict::kAllowed) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return errors::Fail(
        errors::WrapText(fmt::format("{}: {}", ErrOutsidePolicy().Message(), VerdictMessage(v)),
                         ErrOutsidePolicy()));
  }
  if (auto r = conn_->SendDatagram(packet); !r)
    return errors::Fail(packetTransportError(r.error()));
  tx_packets_.fetch_add(1, std::memory_order_relaxed);
  tx_bytes_.fetch_add(packet.size(), std::memory_order_relaxed);
  return {};
}

Result<std::vector<std::uint8_t>> Session::Receive(const quic::Context& ctx) {
  for (;;) {
    auto d = conn_->ReceiveDatagram(ctx);
    if (!d) return errors::Fail(packetTransportError(d.error()));
    if (policy_.Judge(true, *d) != PacketVerdict::kAllowed) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    rx_packets_.fetch_add(1, std::memory_order_relaxed);
    rx_bytes_.fetch_add(d->size(), std::memory_order_relaxed);
    return std::move(*d);
  }
}

Result<std::size_t> Session::Receive(std::span<std::uint8_t> buf, const quic::Context& ctx) {
  for (;;) {
    auto n = conn_->ReceiveDatagram(buf, ctx);
    if (!n) return errors::Fail(packetTransportError(n.error()));
    if (policy_.Judge(true, buf.first(*n)) != PacketVerdict::kAllowed) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    rx_packets_.fetch_add(1, std::memory_order_relaxed);
    rx_bytes_.fetch_add(*n, std::memory_order_relaxed);
    return *n;
  }
}

Result<void> Session::SendBatch(std::span<const std::span<const std::uint8_t>> packets) {
  std::span<const std::uint8_t> allowed[64];
  while (!packets.empty()) {
    std::size_t n = 0, bytes = 0, taken = 0;
    for (; taken < packets.size() && n < std::size(allowed); ++taken) {
      if (policy_.Judge(false, packets[taken]) != PacketVerdict::kAllowed) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      bytes += packets[taken].size();
      allowed[n++] = packets[taken];
    }
    packets = packets.subspan(taken);
    if (n == 0) continue;
    std::size_t queued = 0;
    auto r = conn_->SendDatagrams(std::span(allowed, n), queued);
    for (std::size_t i = queued; i < n; ++i) bytes -= allowed[i].size();
    tx_packets_.fetch_add(queued, std::memory_order_relaxed);
    tx_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    if (!r) return errors::Fail(packetTransportError(r.error()));
  }
  return {};
}

Result<void> Session::ReceiveBatch(std::span<std::uint8_t> buf, std::vector<std::size_t>& sizes,
                                   const quic::Context& ctx) {
  for (;;) {
    if (auto r = conn_->ReceiveDatagrams(buf, sizes, ctx); !r) return errors::Fail(packetTransportError(r.error()));
    // The admitted packets close up in place.
    std::size_t in = 0, out = 0, kept = 0;
    for (std::size_t n : sizes) {
      if (policy_.Judge(true, buf.subspan(in, n)) == PacketVerdict::kAllowed) {
        if (out != in) std::memmove(buf.data() + out, buf.data() + in, n);
        sizes[kept++] = n;
        out += n;
        rx_bytes_.fetch_add(n, std::memory_order_relaxed);
      } else {
        dropped_.fetch_add(1, std::memory_order_relaxed);
      }
      in += n;
    }
    sizes.resize(kept);
    rx_packets_.fetch_add(kept, std::memory_order_relaxed);
    if (kept > 0) return {};
  }
}

void Session::SetReceiveSink(std::function<std::size_t(std::span<const std::span<const std::uint8_t>>)> sink) {
  if (!sink) return conn_->SetDatagramSink(nullptr);
  conn_->SetDatagramSink([this, sink = std::move(sink), admitted = std::vector<std::span<const std::uint8_t>>(),
                          at = std::vector<std::size_t>()](
                             std::span<const std::span<const std::uint8_t>> packets) mutable {
    admitted.clear();
    at.clear();
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (policy_.Judge(true, packets[i]) != PacketVerdict::kAllowed) continue;
      admitted.push_back(packets[i]);
      at.push_back(i);
    }
    const std::size_t taken = admitted.empty() ? 0 : sink(admitted);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < taken; ++i) bytes += admitted[i].size();
    rx_packets_.fetch_add(taken, std::memory_order_relaxed);
    rx_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    // Done with: everything before the first admitted packet not taken. The
    // refused ones after it go to the reader, which drops and counts them.
    const std::size_t done = taken < admitted.size() ? at[taken] : packets.size();
    dropped_.fetch_add(done - taken, std::memory_order_relaxed);
    return done;
  });
}

Result<void> Session::Close() {
  std::lock_guard lock(close_mu_);
  LifetimeTimer::Get().Disarm(this);
  return conn_->Close(kCloseNormal, "closed");
}

SessionStats Session::Stats() const {
  return SessionStats{tx_packets_.load(), rx_packets_.load(), tx_bytes_.load(), rx_bytes_.load(),
                      dropped_.load()};
}

}  // namespace tarnvex::vpn
