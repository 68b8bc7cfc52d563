/*
 * Offers a blocking interface over ngtcp2 connections that run on an event loop: dialing and
 * listening, datagrams, streams and closing. Dial and Listener build an Endpoint around a UDP
 * socket, and the Connection and Stream handles share ownership of that endpoint and of a ConnCore
 * that holds the protocol state. That mutable state is guarded by the endpoint's mutex, mu_, and
 * blocked callers wait on condition variables tied to it. A sending call queues its data under the
 * lock, usually tries to flush from the calling thread, then releases the lock and passes to
 * AfterFlush whether the loop must be woken.
 */
#include "internal/quic/transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "internal/quic/transport_internal.h"

namespace tarnvex::quic {

// Sentinel errors. Methods return them bare or wrapped with details, as ErrShortBuffer is with the
// two sizes, so callers have to match the error itself and not its text.
const Error ErrClosed = errors::New("connection closed");
const Error ErrIdleTimeout = errors::New("connection closed after the idle time-out");
const Error ErrHandshakeTimeout = errors::New("QUIC handshake timed out");
const Error ErrTimeout = errors::New("deadline exceeded");
const Error ErrCanceled = errors::New("operation canceled");
const Error ErrStreamReset = errors::New("stream reset by peer");
const Error ErrDatagramTooLarge = errors::New("datagram too large for the path");
const Error ErrNoDatagrams = errors::New("peer does not support datagrams");
const Error ErrShortBuffer = errors::New("buffer too small for the datagram");
const Error ErrListenerClosed = errors::New("listener closed");

// Keeps one Error per code, created on first use, so that repeated calls with the same code return
// the same object. The returned reference outlives the lock: map nodes do not move on insertion,
// no entry is erased, and the map is allocated once and not destroyed, which keeps it usable
// during static destruction at exit.
const Error& ApplicationClose(std::uint64_t code) {
  static std::mutex mu;
  static std::map<std::uint64_t, Error>* codes = new std::map<std::uint64_t, Error>();
  std::lock_guard lock(mu);
  auto it = codes->find(code);
  if (it == codes->end()) {
    it = codes->emplace(code, errors::Errorf("application close with code {}", code)).first;
  }
  return it->second;
}

Config QUICConfig() { return Config{}; }

// Any family other than AF_INET is read as IPv6. IPv6 hosts get brackets so that the port stays
// separable, as in [::1]:443, and ParseAddress accepts the result, unless the address was zeroed
// and has no family.
std::string FormatAddress(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

// Accepts numeric addresses only. AI_NUMERICHOST and AI_NUMERICSERV keep getaddrinfo from looking
// up names, so the call does not block on DNS and a host name is reported as invalid.
Result<sockaddr_storage> ParseAddress(std::string_view text, bool allow_no_port) {
  std::string_view host_v = text, port_v;
  // Bracketed form. For "[::1]:443" the bracket closes at index 4, so the host is the 3 characters
  // from index 1 and the port starts at index 6. Anything but a colon directly after the bracket
  // is an error.
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find(']');
    if (end == std::string_view::npos || (end + 1 < text.size() && text[end + 1] != ':')) {
      return errors::Fail(errors::Errorf("invalid address {}", errors::Quote(text)));
    }
    host_v = text.substr(1, end - 1);
    if (end + 1 < text.size()) port_v = text.substr(end + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(':') == colon) {
      host_v = text.substr(0, colon);
      port_v = text.substr(colon + 1);
    }
  }
  if (port_v.empty()) {
    if (!allow_no_port) return errors::Fail(errors::Errorf("missing port in address {}", errors::Quote(text)));
    port_v = "0";
  }
  const std::string host(host_v), port(port_v);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    return errors::Fail(errors::Errorf("invalid address {}", errors::Quote(text)));
  }
  sockaddr_storage ss{};
  std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return ss;
}

// Length of the address proper, not of sockaddr_storage, as the socket calls and ngtcp2 paths
// expect it for the family.
socklen_t AddrLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Aborts when the generator fails, because connection ids must not be built from predictable or
// unset bytes and callers have no error to check.
void Random(std::uint8_t* out, std::size_t len) {
  if (RAND_bytes(out, static_cast<int>(len)) != 1) std::abort();
}

// Opens a non-blocking UDP socket bound to `local`. The caller owns the returned descriptor; when
// bind fails it is closed here.
Result<int> OpenSocket(const sockaddr_storage& local) {
  const int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(errors::Wrap("udp socket", errors::FromErrno(errno)));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), AddrLen(local)) != 0) {
    // Saved first, since close and the formatting of the message may overwrite errno.
    const int e = errno;
    close(fd);
    return errors::Fail(errors::Wrap(fmt::format("listen udp {}", FormatAddress(local)), errors::FromErrno(e)));
  }
  // Runs of packets arrive coalesced where the kernel can (one message per
  // run, split again by the loop), and the buffers hold a burst that comes
  // while the loop is busy. Both are best effort.
  const int one = 1;
  (void)setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  // 4 << 20 is 4,194,304 bytes, 4 MiB for each direction.
  const int bytes = 4 << 20;
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    // The FORCE options may exceed the system-wide buffer limit but need a privilege. Without it
    // the plain option is used, and the kernel caps the size at that limit.
    const int forced = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0)
      (void)setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
  }
  return fd;
}

// ---------------------------------------------------------------------------
// Connection.

Connection::Connection(std::shared_ptr<ConnCore> core, std::shared_ptr<Endpoint> ep)
    : core_(std::move(core)), ep_(std::move(ep)) {}

// Removes the sink before closing, because the core is shared with the endpoint and can outlive
// this handle. A connection that is already closed keeps its first close reason, as Close then
// does nothing.
Connection::~Connection() {
  SetDatagramSink(nullptr);
  (void)Close(0, "");
}

// The reference points into the core, so it must not be kept beyond this Connection unless
// something else holds the core.
const HandshakeInfo& Connection::Handshake() const { return core_->info_; }
bool Connection::IsServer() const { return core_->server_; }

std::string Connection::LocalAddress() const { return FormatAddress(ep_->local_); }

// Takes the lock and reads the address from the connection's current path rather than a copy made
// at the start.
std::string Connection::RemoteAddress() const {
  std::lock_guard lock(ep_->mu_);
  sockaddr_storage ss{};
  std::memcpy(&ss, core_->ps_.path.remote.addr, core_->ps_.path.remote.addrlen);
  return FormatAddress(ss);
}

Result<std::vector<std::uint8_t>> Connection::ExportKeyingMaterial(std::string_view label,
                                                                   std::span<const std::uint8_t> context,
                                                                   std::size_t length) const {
  std::lock_guard lock(ep_->mu_);
  return core_->shim_->Export(label, context, length);
}

// Needs both sides: datagrams enabled locally and a non-zero frame size announced by the peer. The
// peer's parameters are null until they have arrived, which counts as disabled.
bool Connection::DatagramsEnabled() const {
  std::lock_guard lock(ep_->mu_);
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(core_->conn_);
  return core_->datagrams_local_ && p && p->max_datagram_frame_size > 0;
}


// The lock is released on return, so SendDatagrams works out the limit again for each batch
// instead of relying on an earlier answer.
std::size_t Connection::MaxDatagramSize() const {
  std::lock_guard lock(ep_->mu_);
  return MaxDatagramLocked(*core_);
}

TransportStats Connection::Stats() const {
  std::lock_guard lock(ep_->mu_);
  const ConnCore& c = *core_;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c.conn_, &st);
  // ngtcp2 durations are in nanoseconds, so 1,500,000 becomes 1500 microseconds. The minimum RTT
  // is UINT64_MAX until there is a sample and is reported as 0 then.
  auto us = [](ngtcp2_duration d) { return std::chrono::microseconds(d / NGTCP2_MICROSECONDS); };
  return TransportStats{.smoothed_rtt = us(st.smoothed_rtt),
                        .min_rtt = us(st.min_rtt == UINT64_MAX ? 0 : st.min_rtt),
                        .latest_rtt = us(st.latest_rtt),
                        .cwnd = st.cwnd,
                        .bytes_in_flight = st.bytes_in_flight,
                        .lost_datagrams = c.lost_datagrams_,
                        .probe_timeouts = c.probe_timeouts_,
                        .send_drops = c.send_drops_,
                        .receive_drops = c.receive_drops_};
}

Result<void> Connection::SendDatagram(std::span<const std::uint8_t> data) {
  std::size_t queued = 0;
  return SendDatagrams(std::span(&data, 1), queued);
}

// Queues the batch in order and stops at the first datagram over the limit. `queued` counts those
// taken before it, and they are still sent: with three datagrams of which the second is too large,
// the call returns ErrDatagramTooLarge with `queued` at 1. Success means queued, not delivered.
Result<void> Connection::SendDatagrams(std::span<const std::span<const std::uint8_t>> data, std::size_t& queued) {
  queued = 0;
  bool wake;
  Result<void> result;
  {
    std::lock_guard lock(ep_->mu_);
    ConnCore& c = *core_;
    if (c.closed_) return errors::Fail(*c.closed_);
    const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(c.conn_);
    if (!c.datagrams_local_ || !p || p->max_datagram_frame_size == 0) return errors::Fail(ErrNoDatagrams);
    // A queue that holds datagrams already has its flush coming: the wake of
    // the send that filled it, or the acknowledgement or timer that a
    // congestion-limited flush waits for. Only the first one wakes the loop.
    // Small datagrams (acknowledgements, echo requests, name queries) leave
    // from the calling thread instead, as stream data does: they need not
    // wait for the loop to be woken and scheduled, nor for the next flush of
    // a backlog that congestion holds back.
    const bool idle = c.dgram_out_.empty() && c.dgram_urgent_.empty();
    // Set once any datagram of the batch goes to the urgent queue. One small datagram is enough to
    // make the whole call flush from this thread.
    bool urgent = false;
    const std::size_t limit = MaxDatagramLocked(c);
    for (const auto& d : data) {
      if (d.size() > limit) {
        result = errors::Fail(ErrDatagramTooLarge);
        break;
      }
      DatagramQueue& q = d.size() <= kUrgentDatagram ? c.dgram_urgent_ : c.dgram_out_;
      urgent = urgent || &q == &c.dgram_urgent_;
      // A full queue gives up its oldest datagram for the new one, so a sender neither blocks nor
      // fails here. The loss shows only in send_drops; `queued` still includes a datagram that is
      // pushed out later.
      if (q.full()) {
        q.Pop();
        ++c.send_drops_;
      }
      q.Push(d);
      ++queued;
    }
    // FlushFromCaller reports whether the loop still has to be woken. Without urgent data the loop
    // is woken only if both queues were empty before this batch and something was added.
    if (urgent) {
      wake = ep_->FlushFromCaller(c);
    } else {
      wake = queued > 0 && idle;
    }
  }
  // Called after the lock is released, and also when the batch stopped early, because the
  // datagrams in front of the oversized one still have to leave.
  ep_->AfterFlush(wake);
  return result;
}

namespace {

// Waits for a received datagram: the queue to take it from (the small ones
// first), or nullptr once the connection is closed and nothing is left.
Result<DatagramQueue*> WaitDatagram(ConnCore& c, std::unique_lock<std::mutex>& lock, const Context& ctx) {
  // Looks at the queues before anyone considers closed_, so datagrams that arrived before a close
  // can still be read. Stale entries are dropped from the larger queue before it is tested, so
  // they do not end a wait.
  auto next = [&]() -> DatagramQueue* {
    if (!c.dgram_in_urgent_.empty()) return &c.dgram_in_urgent_;
    c.DropStaleReceived(Now());
    if (!c.dgram_in_.empty()) return &c.dgram_in_;
    return nullptr;
  };
  // Counted while it waits, so that OnRecvDatagram may hand a small datagram
  // to the connection's sink instead of waking it.
  ++c.dgram_readers_;
  auto waited = WaitFor(c.cv_, lock, ctx, [&] { return next() != nullptr || c.closed_; });
  --c.dgram_readers_;
  // Checked only after the count is back down. Returning earlier on a cancel or time-out would
  // leave a reader counted that no longer waits.
  TV_CHECK(waited);
  return next();
}

}  // namespace

Result<std::vector<std::uint8_t>> Connection::ReceiveDatagram(const Context& ctx) {
  std::unique_lock lock(ep_->mu_);
  ConnCore& c = *core_;
  DatagramQueue* q = TV_TRY(WaitDatagram(c, lock, ctx));
  if (!q) return errors::Fail(*c.closed_);
  return q->Take();
}

// Copies one datagram into the caller's buffer. One that does not fit is discarded, not truncated
// or kept: 1200 bytes with a buffer of 1000 gives ErrShortBuffer, and the next call goes on with
// the datagram after it.
Result<std::size_t> Connection::ReceiveDatagram(std::span<std::uint8_t> buf, const Context& ctx) {
  std::unique_lock lock(ep_->mu_);
  ConnCore& c = *core_;
  DatagramQueue* q = TV_TRY(WaitDatagram(c, lock, ctx));
  if (!q) return errors::Fail(*c.closed_);
  const std::span<const std::uint8_t> d = q->front();
  const std::size_t n = d.size();
  if (n > buf.size()) {
    q->Pop();
    return errors::Fail(errors::Wrap(fmt::format("datagram of {} bytes, buffer of {}", n, buf.size()), ErrShortBuffer));
  }
  std::copy(d.begin(), d.end(), buf.begin());
  q->Pop();
  return n;
}

// Waits for one datagram, then takes as many more as are queued and fit, without waiting again.
// They lie back to back in `buf`, and `sizes` gives the lengths needed to split them. With a
// buffer of 3000 and three queued datagrams of 1200, two are returned and the third stays, as only
// 600 bytes are left.
Result<void> Connection::ReceiveDatagrams(std::span<std::uint8_t> buf, std::vector<std::size_t>& sizes,
                                          const Context& ctx) {
  sizes.clear();
  std::unique_lock lock(ep_->mu_);
  ConnCore& c = *core_;
  DatagramQueue* q = TV_TRY(WaitDatagram(c, lock, ctx));
  if (!q) return errors::Fail(*c.closed_);
  std::size_t used = 0;
  // The small datagrams come first, so the order across the two queues is not the order of
  // arrival.
  for (DatagramQueue* from : {&c.dgram_in_urgent_, &c.dgram_in_}) {
    while (!from->empty()) {
      const std::span<const std::uint8_t> d = from->front();
      if (d.size() > buf.size() - used) {
        if (used > 0) return {};  // the next call takes it
        // With nothing copied yet the datagram exceeds the whole buffer. It is removed, or each
        // later call with this buffer would fail on it again.
        const std::size_t n = d.size();
        from->Pop();
        return errors::Fail(
            errors::Wrap(fmt::format("datagram of {} bytes, buffer of {}", n, buf.size()), ErrShortBuffer));
      }
      std::copy(d.begin(), d.end(), buf.begin() + static_cast<std::ptrdiff_t>(used));
      used += d.size();
      sizes.push_back(d.size());
      from->Pop();
    }
  }
  return {};
}

void Connection::SetDatagramSink(DatagramSink sink) {
  std::lock_guard lock(ep_->mu_);
  core_->dgram_sink_ = std::move(sink);
}

// Waits until the peer's stream limit leaves room for another bidirectional stream, or the
// connection closes.
Result<std::unique_ptr<Stream>> Connection::OpenStream(const Context& ctx) {
  std::unique_lock lock(ep_->mu_);
  ConnCore& c = *core_;
  std::int64_t id = -1;
  // The condition itself opens the stream: each wake-up tries again, and the attempt that succeeds
  // fills in `id` and ends the wait. closed_ is tested first so that no stream is opened on a
  // closed connection.
  TV_CHECK(WaitFor(c.cv_, lock, ctx, [&] {
    if (c.closed_) return true;
    return ngtcp2_conn_open_bidi_stream(c.conn_, &id, nullptr) == 0;
  }));
  if (c.closed_ && id < 0) return errors::Fail(*c.closed_);
  // Creates the entry under the same lock that covered the opening, so the state exists before the
  // Stream handle that looks it up by id.
  StreamState& s = c.streams_[id];
  s.id = id;
  return std::unique_ptr<Stream>(new Stream(core_, ep_, id));
}

// Streams already waiting are handed out even after the connection has closed; the close error is
// returned only once the queue is empty.
Result<std::unique_ptr<Stream>> Connection::AcceptStream(const Context& ctx) {
  std::unique_lock lock(ep_->mu_);
  ConnCore& c = *core_;
  TV_CHECK(WaitFor(c.cv_, lock, ctx, [&] { return !c.incoming_streams_.empty() || c.closed_; }));
  if (c.incoming_streams_.empty()) return errors::Fail(*c.closed_);
  const std::int64_t id = c.incoming_streams_.front();
  c.incoming_streams_.pop_front();
  return std::unique_ptr<Stream>(new Stream(core_, ep_, id));
}

// Closes with an application code. Repeated calls, and calls after the connection ended for
// another reason, succeed without changing the recorded error.
Result<void> Connection::Close(std::uint64_t code, std::string_view reason) {
  {
    std::lock_guard lock(ep_->mu_);
    ConnCore& c = *core_;
    if (c.closed_) return {};
    // A dial may return before the server confirmed the handshake, with the
    // client's Finished still waiting for the loop: it leaves first, or the
    // server never completes the handshake and never reads the close.
    if (!c.server_ && c.completed_ && !c.established_) {
      (void)ep_->FlushFromCaller(c);
      // The flush above can itself find the connection failed and close it. That first error is
      // then kept.
      if (c.closed_) return {};
    }
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    // The reason must fit one packet with the frame around it.
    const std::size_t reason_len = std::min<std::size_t>(reason.size(), 512);
    ngtcp2_connection_close_error_set_application_error(&ce, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason_len);
    // Waiting calls and CloseError see this error. It carries ApplicationClose(code) and the
    // ErrClosed mark, so it can be recognised by the exact code or as a close in general. Its text
    // holds the full reason, while the frame to the peer has at most 512 bytes of it.
    c.Terminate(errors::WrapText(fmt::format("connection closed with application code {}: {}", code, reason),
                                 ApplicationClose(code))
                    .Marked(ErrClosed),
                &ce);
  }
  ep_->AfterFlush(true);
  return {};
}

std::optional<Error> Connection::CloseError() const {
  std::lock_guard lock(ep_->mu_);
  return core_->closed_;
}

// Blocks until the connection closes and returns why. When the context ends first its error is
// returned instead, so a result does not by itself prove that the connection is closed.
Error Connection::Wait(const Context& ctx) const {
  std::unique_lock lock(ep_->mu_);
  ConnCore& c = *core_;
  auto r = WaitFor(c.cv_, lock, ctx, [&] { return c.closed_.has_value(); });
  if (!r) return r.error();
  return *c.closed_;
}

// ---------------------------------------------------------------------------
// Stream.

Stream::Stream(std::shared_ptr<ConnCore> core, std::shared_ptr<Endpoint> ep, std::int64_t id)
    : core_(std::move(core)), ep_(std::move(ep)), id_(id) {}

// Dropping the handle neither finishes nor cancels the stream. The peer sees an end only after
// CloseWrite, WriteAndClose or Cancel, so one of them has to come first.
Stream::~Stream() = default;

// Waits for at least one byte and returns what is there, up to the size of `buf`; it does not wait
// to fill it. With a non-empty buffer, 0 means that the peer finished the stream.
Result<std::size_t> Stream::Read(std::span<std::uint8_t> buf, const Context& ctx) {
  std::size_t n = 0;
  bool wake = false;
  {
    std::unique_lock lock(ep_->mu_);
    ConnCore& c = *core_;
    StreamState& s = c.streams_[id_];
    TV_CHECK(WaitFor(c.cv_, lock, ctx, [&] { return !s.recv.empty() || s.fin_received || s.read_error; }));
    // Buffered bytes are delivered before an error or the end is reported, so data received ahead
    // of a reset or cancel is not lost.
    if (s.recv.empty()) {
      if (s.read_error) return errors::Fail(*s.read_error);
      return std::size_t{0};
    }
    n = std::min(buf.size(), s.recv.size());
    std::copy_n(s.recv.begin(), n, buf.begin());
    s.recv.erase(s.recv.begin(), s.recv.begin() + static_cast<std::ptrdiff_t>(n));
    // Flow-control credit is returned only for bytes the caller has taken, for the stream and for
    // the connection. A slow reader therefore holds the peer back instead of letting the receive
    // buffer grow without bound.
    if (!c.closed_) {
      ngtcp2_conn_extend_max_stream_offset(c.conn_, id_, n);
      ngtcp2_conn_extend_max_offset(c.conn_, n);
      // The new credit, when it is due, goes out now.
      wake = ep_->FlushFromCaller(c);
    }
  }
  ep_->AfterFlush(wake);
  return n;
}

// Stream data, its end and a cancel go out from the calling thread (see
// Endpoint::FlushFromCaller): what a peer waits for leaves without waiting for
// the loop, and the caller may go on to heavy work at once without holding it
// back.
Result<void> Stream::Write(std::span<const std::uint8_t> data, const Context& ctx) {
  return Queue(data, false, ctx);
}

Result<void> Stream::WriteAndClose(std::span<const std::uint8_t> data, const Context& ctx) {
  return Queue(data, true, ctx);
}

// Common path of Write and WriteAndClose. It copies the data, so the caller may reuse its buffer
// at once, and returns when the data is queued, not when the peer has it.
Result<void> Stream::Queue(std::span<const std::uint8_t> data, bool fin, const Context& ctx) {
  bool wake;
  {
    std::unique_lock lock(ep_->mu_);
    ConnCore& c = *core_;
    StreamState& s = c.streams_[id_];
    if (s.fin_queued) return errors::Fail(errors::New("write on a finished stream"));
    // Waits until the bytes held for the stream, end - base, fall below kMaxUnacked. The test does
    // not count the new data: a write is taken whole, so the amount held can pass the limit by up
    // to one write.
    TV_CHECK(WaitFor(c.cv_, lock, ctx, [&] { return s.write_error || s.end - s.base < kMaxUnacked; }));
    if (s.write_error) return errors::Fail(*s.write_error);
    // An empty Write sends nothing, but an empty WriteAndClose goes on, since the end of the
    // stream has to be sent even without data.
    if (data.empty() && !fin) return {};
    if (!data.empty()) {
      s.chunks.emplace_back(data.begin(), data.end());
      s.end += data.size();
    }
    s.fin_queued = s.fin_queued || fin;
    wake = ep_->FlushFromCaller(c);
  }
  ep_->AfterFlush(wake);
  return {};
}

// Ends the sending side and leaves reading open. It does not wait for room because it adds no
// bytes, and data queued earlier stays ahead of the end. Calling it twice only sets the flag
// again.
Result<void> Stream::CloseWrite() {
  bool wake;
  {
    std::lock_guard lock(ep_->mu_);
    ConnCore& c = *core_;
    StreamState& s = c.streams_[id_];
    if (s.write_error) return errors::Fail(*s.write_error);
    s.fin_queued = true;
    wake = ep_->FlushFromCaller(c);
  }
  ep_->AfterFlush(wake);
  return {};
}

// Abandons both directions: later writes fail, and reads fail once the buffered bytes are used up.
void Stream::Cancel(std::uint64_t code) {
  bool wake = true;
  {
    std::lock_guard lock(ep_->mu_);
    ConnCore& c = *core_;
    StreamState& s = c.streams_[id_];
    const Error err = errors::WrapText(fmt::format("stream {} canceled with code {}", id_, code), ErrStreamReset);
    // An error already recorded is kept, so a stream the peer reset first goes on reporting that
    // reset and not the local cancel.
    if (!s.read_error) s.read_error = err;
    if (!s.write_error) s.write_error = err;
    if (!c.closed_) {
      ngtcp2_conn_shutdown_stream(c.conn_, id_, code);
      wake = ep_->FlushFromCaller(c);
    }
    // Readers, writers and other waiters of the connection share this condition variable, so all
    // of them are woken to test their own condition.
    c.cv_.notify_all();
  }
  ep_->AfterFlush(wake);
}

// ---------------------------------------------------------------------------
// Dial and Listen.

Result<std::unique_ptr<Connection>> Dial(const Context& ctx, std::string_view address, const TlsConfig& tls,
                                         const Config& config, std::string_view bind_address) {
  // The server's port is required. The local address below may omit its port, and the kernel then
  // chooses one.
  const sockaddr_storage remote = TV_TRY(ParseAddress(address, false));
  sockaddr_storage local{};
  if (!bind_address.empty()) {
    local = TV_TRY(ParseAddress(bind_address, true));
    if (local.ss_family != remote.ss_family) {
      return errors::Fail(errors::Errorf("local address {} and server address {} differ in family",
                                         errors::Quote(bind_address), errors::Quote(address)));
    }
  } else {
    // Everything but the family stays zero, which means the wildcard address and a port chosen by
    // the kernel.
    local.ss_family = remote.ss_family;
  }
  // Comes before the socket is opened, so a TLS configuration that is refused returns with no
  // descriptor to close.
  auto tls_ctx = TV_TRY(TlsContext::Shared(tls, false));
  const int fd = TV_TRY(OpenSocket(local));
  socklen_t len = sizeof local;
  // Replaces the requested address by the bound one, with the real port, which the endpoint and
  // the ngtcp2 path below both use.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  auto ep = std::make_shared<Endpoint>(fd, local, false, config, tls_ctx, ClientLoop());
  auto core = std::make_shared<ConnCore>(ep.get(), false);
  {
    std::lock_guard lock(ep->mu_);
    // The client picks both connection ids at random: `scid` names its own side, and `dcid` serves
    // for the server until the server answers with an id of its own.
    std::uint8_t d[kCidLen], s[kCidLen];
    Random(d, kCidLen);
    Random(s, kCidLen);
    ngtcp2_cid dcid, scid;
    ngtcp2_cid_init(&dcid, d, kCidLen);
    ngtcp2_cid_init(&scid, s, kCidLen);
    // ngtcp2_path takes non-const addresses, hence a copy of the const `remote`.
    sockaddr_storage remote_copy = remote;
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    path.local.addrlen = AddrLen(local);
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_copy);
    path.remote.addrlen = AddrLen(remote);
    TV_CHECK(core->Init(dcid, scid, path, NGTCP2_PROTO_VER_V1, nullptr, config, tls_ctx));
    ep->conns_.push_back(core);
    // The first flight leaves from here; the loop takes over the socket
    // (the answer, the timers) once started below.
    (void)ep->FlushFromCaller(*core);
  }
  ep->Start();
  ep->AfterFlush(true);
  // Made before the wait, so that every failure below closes the connection through the handle. It
  // lives outside the block that holds the lock, because its destructor takes the same mutex.
  std::unique_ptr<Connection> conn(new Connection(core, ep));
  {
    std::unique_lock lock(ep->mu_);
    // An early return comes once the client's side of the handshake is complete. In TLS 1.3 the
    // server checks a client certificate after that, so its refusal may reach the caller only in a
    // later call on the connection.
    const bool early = config.dial_returns_before_confirmation;
    auto r = WaitFor(core->cv_, lock, ctx,
                     [&] { return (early ? core->completed_ : core->established_) || core->closed_; });
    if (!r) {
      // Close locks this mutex itself and would deadlock if it were still held.
      lock.unlock();
      (void)conn->Close(0, "");
      return errors::Fail(r.error());
    }
    if (core->closed_) return errors::Fail(*core->closed_);
  }
  return conn;
}

// The port must be given, but it may be 0: getsockname then supplies the one the kernel chose, and
// Address reports it. Each listener gets an event loop of its own, whereas dialed connections use
// the one from ClientLoop.
Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address, const TlsConfig& tls,
                                                   const Config& config) {
  sockaddr_storage local = TV_TRY(ParseAddress(address, false));
  auto tls_ctx = TV_TRY(TlsContext::Shared(tls, true));
  const int fd = TV_TRY(OpenSocket(local));
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  auto ep = std::make_shared<Endpoint>(fd, local, true, config, tls_ctx, std::make_shared<EventLoop>());
  ep->Start();
  return std::unique_ptr<Listener>(new Listener(ep));
}

Listener::~Listener() { Close(); }

// Hands out connections in queue order and blocks while there are none. Several threads may wait
// here, as each takes its entry under the lock.
Result<std::unique_ptr<Connection>> Listener::Accept(const Context& ctx) {
  std::unique_lock lock(ep_->mu_);
  TV_CHECK(WaitFor(ep_->accept_cv_, lock, ctx, [&] { return !ep_->accept_q_.empty() || !ep_->listening_; }));
  if (ep_->accept_q_.empty()) return errors::Fail(ErrListenerClosed);
  auto core = ep_->accept_q_.front();
  ep_->accept_q_.pop_front();
  // From here on the connection belongs to the caller, and Listener::Close leaves it running.
  core->accepted_ = true;
  return std::unique_ptr<Connection>(new Connection(core, ep_));
}

std::string Listener::Address() const { return FormatAddress(ep_->local_); }

// Stops accepting and ends the connections nobody has accepted, including those still in their
// handshake. Accepted ones go on, since their handles share the endpoint. A second call, such as
// the destructor's after an explicit Close, returns at once.
void Listener::Close() {
  std::vector<std::shared_ptr<ConnCore>> pending;
  {
    std::lock_guard lock(ep_->mu_);
    if (!ep_->listening_) return;
    ep_->listening_ = false;
    for (auto& c : ep_->conns_) {
      if (!c->accepted_ && !c->closed_) {
        ngtcp2_connection_close_error ce;
        ngtcp2_connection_close_error_default(&ce);
        c->Terminate(errors::WrapText("listener closed", ErrListenerClosed).Marked(ErrClosed), &ce);
      }
    }
    // With the queue empty and listening_ false, each waiting Accept wakes and returns
    // ErrListenerClosed rather than a connection that was just terminated.
    ep_->accept_q_.clear();
    ep_->accept_cv_.notify_all();
  }
  ep_->Wake();
}

}  // namespace tarnvex::quic
