// QUIC connections over UDP: client dial (optionally from a given local
// address), server listener with its connection table, one bidirectional
// stream API with FIN, RFC 9221 datagrams both ways, application close codes
// and reasons, and the TLS exporter of the handshake.
//
// Each endpoint (a UDP socket) runs one I/O thread that owns every QUIC
// connection on it; the methods below are safe to call from any thread and
// hand their work to that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/quic/tls.h"

namespace tarnvex::quic {

// QUIC settings of an endpoint.
struct Config {
  // A handshake fails with ErrHandshakeTimeout once nothing was received
  // from the peer for this long while it is incomplete, or once it took
  // twice this long in all.
  std::chrono::milliseconds handshake_timeout{5000};
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keep_alive{10000};  // 0: no keep-alive
  std::uint64_t max_incoming_bidi_streams = 1;
  std::uint64_t max_incoming_uni_streams = 0;
  std::uint64_t stream_window = 32768;       // initial and maximum
  std::uint64_t connection_window = 65536;   // initial and maximum
  bool datagrams = true;
  // Dial returns once the client's side of the handshake is complete (its
  // Finished sent) rather than once the server confirmed it, so that what
  // the client writes first goes out beside its Finished instead of a round
  // trip later. A server that still refuses the client's certificate then
  // fails the connection's calls with that refusal instead of the dial.
  bool dial_returns_before_confirmation = false;
  // 0-RTT is never offered nor accepted.
};

// The settings every QUIC endpoint of the system uses; a new value per call.
Config QUICConfig();

// How long a blocking call may wait: until `deadline` or until `stop` is
// requested, whichever comes first.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  static Context WithTimeout(std::chrono::steady_clock::duration d, std::stop_token stop = {}) {
    return Context{std::move(stop), std::chrono::steady_clock::now() + d};
  }
};

// Errors callers recognise with errors::Is.
extern const Error ErrClosed;             // the connection is closed (any reason)
extern const Error ErrIdleTimeout;        // closed after the idle time-out
extern const Error ErrHandshakeTimeout;   // the handshake did not finish in time
extern const Error ErrTimeout;            // a call's deadline passed
extern const Error ErrCanceled;           // a call's stop was requested
extern const Error ErrStreamReset;        // the peer reset or stopped the stream
extern const Error ErrDatagramTooLarge;   // the datagram does not fit the path
extern const Error ErrNoDatagrams;        // the peer did not enable datagrams
extern const Error ErrShortBuffer;        // a received datagram did not fit the caller's buffer
extern const Error ErrListenerClosed;
// Any close with application error code `code`, by either end.
const Error& ApplicationClose(std::uint64_t code);

class ConnCore;
class Endpoint;

// A connection's transport counters as its own end sees them: the round
// trip and congestion state of the moment, and what was lost or dropped
// since the connection began.
struct TransportStats {
  std::chrono::microseconds smoothed_rtt{0}, min_rtt{0}, latest_rtt{0};
  std::uint64_t cwnd = 0;             // congestion window, bytes
  std::uint64_t bytes_in_flight = 0;  // sent and not yet acknowledged or lost
  std::uint64_t lost_datagrams = 0;   // sent datagrams declared lost
  // Probe timeouts that fired. Only stream data arms the probe timer: a
  // lost datagram shows in the acknowledgements of later ones instead.
  std::uint64_t probe_timeouts = 0;
  // Datagrams dropped on this end: held back by congestion control for too
  // long or past the queue's bound before sending; received and not taken
  // in time or past the queue's bound.
  std::uint64_t send_drops = 0, receive_drops = 0;
};

// The one bidirectional stream of a connection (or any bidirectional stream).
class Stream {
 public:
  ~Stream();
  std::int64_t id() const { return id_; }
  // Reads up to buf.size() bytes; 0 means the peer finished the stream.
  Result<std::size_t> Read(std::span<std::uint8_t> buf, const Context& ctx = {});
  // Queues all of `data` for sending, waiting while too much is unacknowledged.
  // What the connection may send goes out from the calling thread before the
  // call returns, as with every call below.
  Result<void> Write(std::span<const std::uint8_t> data, const Context& ctx = {});
  // Write, then CloseWrite, with the end of the stream in the same packet as
  // the last of `data`.
  Result<void> WriteAndClose(std::span<const std::uint8_t> data, const Context& ctx = {});
  // Finishes the sending side (FIN after the queued data).
  Result<void> CloseWrite();
  // Aborts both directions with an application error code.
  void Cancel(std::uint64_t code);

 private:
  friend class Connection;
  Stream(std::shared_ptr<ConnCore> core, std::shared_ptr<Endpoint> ep, std::int64_t id);
  Result<void> Queue(std::span<const std::uint8_t> data, bool fin, const Context& ctx);
  std::shared_ptr<ConnCore> core_;
  std::shared_ptr<Endpoint> ep_;
  std::int64_t id_;
};

class Connection {
 public:
  // Closes with application code 0 and no reason when still open.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const HandshakeInfo& Handshake() const;
  bool IsServer() const;
  std::string LocalAddress() const;
  std::string RemoteAddress() const;

  // The exporter of RFC 8446 section 7.5 (an empty context is "no context").
  Result<std::vector<std::uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                         std::span<const std::uint8_t> context,
                                                         std::size_t length) const;

  // Whether the peer announced datagram support and this end enabled it.
  bool DatagramsEnabled() const;
  // The largest datagram payload that fits the current path (0 when none).
  std::size_t MaxDatagramSize() const;
  // The transport's counters of this connection.
  TransportStats Stats() const;
  // Sends one datagram: ErrDatagramTooLarge when it does not fit the path,
  // ErrNoDatagrams when the peer has none. Datagrams are unreliable: one that
  // the congestion window cannot take soon is dropped. Small datagrams (at
  // most 256 bytes) go out ahead of larger ones still waiting to be sent,
  // from the calling thread, with whatever else the connection may send now.
  Result<void> SendDatagram(std::span<const std::uint8_t> data);
  // Queues several datagrams with one hand-over to the I/O thread, each
  // checked as SendDatagram checks it. Stops at the first refusal and returns
  // it; `queued` tells how many went before it.
  Result<void> SendDatagrams(std::span<const std::span<const std::uint8_t>> data, std::size_t& queued);
  // Received datagrams are taken small ones (at most 256 bytes) first; a
  // larger one left unread for 10 ms behind a backlog is dropped.
  Result<std::vector<std::uint8_t>> ReceiveDatagram(const Context& ctx = {});
  // The next datagram copied into `buf`; returns its size. One larger than
  // `buf` is dropped and reported with an error wrapping ErrShortBuffer. With
  // a buffer of the caller's, receiving allocates nothing in steady state.
  Result<std::size_t> ReceiveDatagram(std::span<std::uint8_t> buf, const Context& ctx = {});
  // Waits for the next datagram as the call above does and takes with it the
  // ones already received that fit into the rest of `buf`, back to back;
  // their sizes go to `sizes` (cleared first).
  Result<void> ReceiveDatagrams(std::span<std::uint8_t> buf, std::vector<std::size_t>& sizes,
                                const Context& ctx = {});
  // The small datagrams (at most 256 bytes each) that arrive while a reader
  // waits in one of the calls above with nothing queued are offered to
  // `sink` on the I/O thread, those of one pass together and in order, which
  // spares the reader's wake-up. The sink returns how many it took, from the
  // first; the rest are queued for the reader as usual. It runs with the
  // connection's lock held: it must not wait, nor call into the connection.
  // An empty sink (the default) takes nothing; once this returns, the sink
  // set before is no longer running.
  using DatagramSink = std::function<std::size_t(std::span<const std::span<const std::uint8_t>>)>;
  void SetDatagramSink(DatagramSink sink);

  Result<std::unique_ptr<Stream>> OpenStream(const Context& ctx = {});
  Result<std::unique_ptr<Stream>> AcceptStream(const Context& ctx = {});

  // Closes with an application error code and reason; harmless when already
  // closed.
  Result<void> Close(std::uint64_t code, std::string_view reason);
  // The error the connection ended with; none while it is open.
  std::optional<Error> CloseError() const;
  // Waits until the connection is closed; returns its close error.
  Error Wait(const Context& ctx = {}) const;

 private:
  friend class Listener;
  friend Result<std::unique_ptr<Connection>> Dial(const Context&, std::string_view, const TlsConfig&, const Config&,
                                                  std::string_view);
  Connection(std::shared_ptr<ConnCore> core, std::shared_ptr<Endpoint> ep);
  std::shared_ptr<ConnCore> core_;
  std::shared_ptr<Endpoint> ep_;
};

// Dials `address` ("ip:port") over a new UDP socket, bound to `bind_address`
// (an IP literal, port 0) when that is not empty. Returns once the handshake
// is complete and confirmed (or only complete: see
// Config::dial_returns_before_confirmation).
Result<std::unique_ptr<Connection>> Dial(const Context& ctx, std::string_view address, const TlsConfig& tls,
                                         const Config& config, std::string_view bind_address = "");

class Listener {
 public:
  // Listens on `address` ("ip:port"; port 0 picks one).
  static Result<std::unique_ptr<Listener>> Listen(std::string_view address, const TlsConfig& tls,
                                                  const Config& config);
  ~Listener();
  // The next connection whose handshake completed.
  Result<std::unique_ptr<Connection>> Accept(const Context& ctx = {});
  // The bound address, "ip:port".
  std::string Address() const;
  // Stops accepting; connections already accepted stay open.
  void Close();

 private:
  explicit Listener(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  std::shared_ptr<Endpoint> ep_;
};

}  // namespace tarnvex::quic
