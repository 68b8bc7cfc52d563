// The VPN session: one QUIC connection between a client endpoint ("admin")
// and a server endpoint ("agent") that carries IPv4 packets as QUIC
// datagrams, one packet per datagram.
//
// Before any packet flows, both ends run `authenticate` on the fresh
// connection: beyond the pinned hybrid TLS 1.3 handshake they exchange hellos
// (profile, nonce, route policy hash) and dual proofs (Ed25519 and ML-DSA-65)
// over a message bound to the TLS session through an exported key, and close
// the control stream cleanly. The product is a Session with an identifier
// both ends share and a lifetime after which a new handshake is required.
//
//   vpn::SessionConfig cfg{local, secrets, server_bundle, policy};
//   auto s = vpn::Dial(quic::Context::WithTimeout(15s), "192.0.2.1:4433", cfg);
//   if (!s) return ...;                       // the connection is closed with code 1
//   TV_CHECK((*s)->Send(packet));             // filtered by the policy, outbound
//   auto in = (*s)->Receive(ctx);             // the next packet the policy admits
//   (*s)->Close();
//
// Send, Receive, Stats, ID and Curve may be called from several threads at
// once; Close may race with the lifetime timer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/identity/signer.h"
#include "internal/quic/transport.h"
#include "internal/profile/policy.h"

namespace tarnvex::vpn {

inline constexpr std::string_view kSessionALPN = "tarnvex/1";
inline constexpr std::string_view kSessionProfile = "tarnvex-v1-x25519mlkem768-ed25519-mldsa65";
inline constexpr std::string_view kSessionExporterLabel = "tarnvex session dual identity v1";
inline constexpr std::string_view kClientProofDomain = "tarnvex/session/client-dual-identity/v1";
inline constexpr std::string_view kServerProofDomain = "tarnvex/session/server-dual-identity/v1";
inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr std::chrono::seconds kEndOfStreamCheck{1};
inline constexpr std::chrono::seconds kSessionLifetime{600};

// Application close codes of a session connection.
inline constexpr std::uint64_t kCloseNormal = 0;          // "closed"
inline constexpr std::uint64_t kCloseRejected = 1;        // "VPN authentication rejected"
inline constexpr std::uint64_t kCloseFreshHandshake = 2;  // "fresh hybrid handshake required"

// Errors callers recognise with errors::Is, also when wrapped.
// A packet refused by the route policy (Send) or by the adapter.
const Error& ErrOutsidePolicy();
// The session reached its lifetime.
const Error& ErrFreshHandshakeRequired();
// The session ended cleanly (protocol::ErrEOF, the data path's one end of
// stream).
const Error& ErrEndOfStream();

// What one endpoint brings to a session.
struct SessionConfig {
  identity::Bundle Local;     // this endpoint's public identity
  identity::Secrets Secrets;  // the private half of Local
  identity::Bundle Peer;      // the pinned identity of the other end
  vpn::Policy Policy;         // local: this side; allowed_ips: the other side
  // Optional: Local's keys loaded once for the endpoint
  // (identity::Signer::Load(Local, Secrets)), shared by its sessions so that
  // each set-up neither checks the secrets again nor derives the keys again.
  // Refused unless loaded from exactly Local and Secrets. Without it every
  // set-up loads them once.
  std::shared_ptr<const identity::Signer> Keys;
};

// Waits of the handshake; the defaults are the protocol's. Tests shorten them,
// or lengthen them on a loaded machine. `end_of_stream_check` bounds the wait
// for the peer's end of the control stream, and how long a server that refuses
// the client's hello waits for the client to read its own.
struct HandshakeOptions {
  std::chrono::milliseconds limit = kHandshakeLimit;
  std::chrono::milliseconds end_of_stream_check = kEndOfStreamCheck;
};

struct SessionStats {
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t dropped = 0;
};

class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the session (code 0) when its holder did not.
  ~Session();

  // 32 lowercase hex digits, the same at both ends.
  const std::string& ID() const { return id_; }
  // The negotiated key-exchange group ("X25519MLKEM768").
  std::string Curve() const;

  // Sends one packet as one datagram when the policy admits it outbound; a
  // refused packet is counted as dropped and reported with an error wrapping
  // ErrOutsidePolicy. Transport errors pass through packetTransportError.
  Result<void> Send(std::span<const std::uint8_t> packet);
  // The next datagram the policy admits inbound; refused ones are counted
  // and skipped silently.
  Result<std::vector<std::uint8_t>> Receive(const quic::Context& ctx = {});
  // The same into the caller's `buf`, returning the packet's size; with a
  // buffer kept across calls, receiving allocates nothing in steady state. A
  // datagram larger than `buf` is dropped with an error wrapping
  // quic::ErrShortBuffer.
  Result<std::size_t> Receive(std::span<std::uint8_t> buf, const quic::Context& ctx = {});
  // Sends `packets` in order, one datagram each, with one hand-over to the
  // connection; the ones the policy refuses are counted as dropped and left
  // out. The first transport error ends the batch (those before it went).
  Result<void> SendBatch(std::span<const std::span<const std::uint8_t>> packets);
  // Waits for the next datagram the policy admits, as Receive does, and takes
  // with it those already received that fit into the rest of `buf`, back to
  // back; refused ones are counted and left out. Their sizes go to `sizes`.
  Result<void> ReceiveBatch(std::span<std::uint8_t> buf, std::vector<std::size_t>& sizes,
                            const quic::Context& ctx = {});
  // While a reader waits in one of the receives above with nothing queued,
  // the small packets the policy admits go to `sink` from the connection's
  // I/O thread instead, several at a time (see
  // quic::Connection::SetDatagramSink); `sink` returns how many it took. The
  // refused ones are counted and dropped there. An empty sink ends this.
  void SetReceiveSink(std::function<std::size_t(std::span<const std::span<const std::uint8_t>>)> sink);
  // Stops the lifetime and closes the connection with code 0 "closed"; the
  // connection's transport and socket go with it. Callable more than once.
  Result<void> Close();
  SessionStats Stats() const;

  // Shortens the lifetime to `d` from now when 0 < d < 600 s; any other value
  // leaves it unchanged.
  void limitLifetime(std::chrono::nanoseconds d);

  // The session's own copy of the route policy.
  const vpn::Policy& policy() const { return policy_; }
  // The underlying connection (addresses, close error).
  const quic::Connection& connection() const { return *conn_; }

 private:
  friend Result<std::unique_ptr<Session>> authenticate(const quic::Context&,
                                                       std::unique_ptr<quic::Connection>, bool,
                                                       const SessionConfig&,
                                                       const HandshakeOptions&);
  friend class LifetimeTimer;
  Session(std::unique_ptr<quic::Connection> conn, vpn::Policy policy, std::string id);
  // Called once by the lifetime timer when the lifetime is over.
  void Expire();

  std::unique_ptr<quic::Connection> conn_;
  vpn::Policy policy_;
  std::string id_;

  std::mutex close_mu_;

  std::atomic<std::uint64_t> tx_packets_{0}, rx_packets_{0}, tx_bytes_{0}, rx_bytes_{0},
      dropped_{0};
};

// Client role: dials `address` ("ip:port") over a socket the system chooses.
Result<std::unique_ptr<Session>> Dial(const quic::Context& ctx, std::string_view address,
                                      const SessionConfig& cfg,
                                      const HandshakeOptions& options = {});
// Client role from a UDP socket bound to the IPv4 address `bind_address`
// (port 0); an empty bind address is exactly Dial.
Result<std::unique_ptr<Session>> DialBound(const quic::Context& ctx, std::string_view address,
                                           std::string_view bind_address, const SessionConfig& cfg,
                                           const HandshakeOptions& options = {});
// Server role: the next connection of `listener` (made with the VPN server
// TLS configuration and QUICConfig), authenticated as server.
Result<std::unique_ptr<Session>> Accept(const quic::Context& ctx, quic::Listener& listener,
                                        const SessionConfig& cfg,
                                        const HandshakeOptions& options = {});
// The session handshake on a connection whose TLS handshake is complete.
// Takes the connection; on failure it is closed with code 1.
Result<std::unique_ptr<Session>> authenticate(const quic::Context& ctx,
                                              std::unique_ptr<quic::Connection> conn, bool client,
                                              const SessionConfig& cfg,
                                              const HandshakeOptions& options = {});

// Maps a transport error to what session callers see: an application close
// with code 2 (either end) is ErrFreshHandshakeRequired, with code 0
// ErrEndOfStream; anything else is returned unchanged.
Error packetTransportError(const Error& err);

// ---- Handshake records (canonical CBOR, one protocol frame each) -----------

struct Hello {
  std::string profile;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> policy_hash;

  static codec::FieldList Fields() {
    return {codec::Field<&Hello::profile>("Profile", 1), codec::Field<&Hello::nonce>("Nonce", 2),
            codec::Field<&Hello::policy_hash>("PolicyHash", 3)};
  }
};

struct Binding {
  std::string profile;
  std::vector<std::uint8_t> client_digest;
  std::vector<std::uint8_t> server_digest;
  Hello client_hello;
  Hello server_hello;

  static codec::FieldList Fields() {
    return {codec::Field<&Binding::profile>("Profile", 1),
            codec::Field<&Binding::client_digest>("ClientDigest", 2),
            codec::Field<&Binding::server_digest>("ServerDigest", 3),
            codec::Field<&Binding::client_hello>("ClientHello", 4),
            codec::Field<&Binding::server_hello>("ServerHello", 5)};
  }
};

struct ProofBinding {
  vpn::Binding binding;
  std::vector<std::uint8_t> exporter;

  static codec::FieldList Fields() {
    return {codec::Field<&ProofBinding::binding>("Binding", 1),
            codec::Field<&ProofBinding::exporter>("Exporter", 2)};
  }
};

// The policy with its two sides swapped (the access kept): what the peer's
// policy must be.
vpn::Policy reversed(const vpn::Policy& p);
// SHA-256 of the policy's canonical CBOR.
Result<std::vector<std::uint8_t>> PolicyHash(const vpn::Policy& p);

}  // namespace tarnvex::vpn
