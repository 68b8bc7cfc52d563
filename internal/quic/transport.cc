#include "internal/quic/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/quic/shim.h"

namespace tarnvex::quic {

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

namespace {

using detail::Level;
using detail::Shim;
using detail::TlsContext;

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxPacket = 1500;
constexpr std::size_t kMaxQueuedDatagrams = 256;
constexpr std::size_t kMaxReceivedDatagrams = 1024;
constexpr std::size_t kMaxUnacked = 256 * 1024;
constexpr std::size_t kMaxPendingHandshakes = 256;

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

ngtcp2_duration Nanos(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

void DebugLog(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
}

ngtcp2_crypto_level ToNg(Level level) {
  switch (level) {
    case Level::kInitial: return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case Level::kHandshake: return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    default: return NGTCP2_CRYPTO_LEVEL_APPLICATION;
  }
}

std::string CidKey(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
// The same bytes for a look-up, without a copy.
std::string_view CidView(const std::uint8_t* data, std::size_t len) {
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

// Connection ids are looked up by view, so a received packet costs no copy.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};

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

Result<sockaddr_storage> ParseAddress(std::string_view text, bool allow_no_port) {
  std::string_view host_v = text, port_v;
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

socklen_t AddrLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

void Random(std::uint8_t* out, std::size_t len) {
  if (RAND_bytes(out, static_cast<int>(len)) != 1) std::abort();
}

Result<int> OpenSocket(const sockaddr_storage& local) {
  const int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(errors::Wrap("udp socket", errors::FromErrno(errno)));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), AddrLen(local)) != 0) {
    const int e = errno;
    close(fd);
    return errors::Fail(errors::Wrap(fmt::format("listen udp {}", FormatAddress(local)), errors::FromErrno(e)));
  }
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// Datagram queues.

// A bounded FIFO of datagrams whose buffers come from, and go back to, a
// pool: once the queue has been as deep as it runs in steady state, queuing a
// datagram and taking it out allocate nothing. The pool holds no more buffers
// than the queue once held at the same time, and at most kPooledBuffers (about
// 400 KiB of full-size datagrams); a deeper burst frees what it grew beyond.
class DatagramQueue {
 public:
  explicit DatagramQueue(std::size_t capacity) : ring_(capacity) {}

  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == ring_.size(); }
  std::span<const std::uint8_t> front() const { return ring_[head_]; }

  // Appends a copy of `data`; the caller makes room first.
  void Push(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t>& slot = ring_[(head_ + count_) % ring_.size()];
    if (!spare_.empty()) {
      slot = std::move(spare_.back());
      spare_.pop_back();
    }
    slot.assign(data.begin(), data.end());
    ++count_;
  }
  // Drops the first datagram, keeping its buffer for the next.
  void Pop() {
    std::vector<std::uint8_t>& slot = ring_[head_];
    if (spare_.size() < kPooledBuffers) {
      if (spare_.capacity() < kPooledBuffers) spare_.reserve(kPooledBuffers);
      spare_.push_back(std::move(slot));
    }
    slot = {};
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  // Hands the first datagram's buffer over to the caller.
  std::vector<std::uint8_t> Take() {
    std::vector<std::uint8_t> out = std::move(ring_[head_]);
    ring_[head_] = {};
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return out;
  }

 private:
  static constexpr std::size_t kPooledBuffers = 256;
  std::vector<std::vector<std::uint8_t>> ring_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Per-stream state.

struct StreamState {
  std::int64_t id = -1;
  // Sending: chunks stay in place until acknowledged.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t base = 0;       // stream offset of chunks.front()[0]
  std::uint64_t sent = 0;       // offset handed to the transport
  std::uint64_t end = 0;        // offset after the last queued byte
  bool fin_queued = false;
  bool fin_sent = false;
  bool blocked = false;
  std::optional<Error> write_error;
  // Receiving.
  std::deque<std::uint8_t> recv;
  bool fin_received = false;
  std::optional<Error> read_error;
  bool closed = false;
};

// ---------------------------------------------------------------------------
// One QUIC connection. Every member is guarded by the endpoint's mutex.

class ConnCore : public detail::ShimSink, public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(Endpoint* ep, bool server) : ep_(ep), server_(server) {}
  ~ConnCore() override;

  Result<void> Init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_path& path, std::uint32_t version,
                    const ngtcp2_cid* original_dcid, const Config& config, std::shared_ptr<const TlsContext> tls);

  // Loop-side operations.
  void OnPacket(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len);
  void OnExpiry();
  void Flush();
  ngtcp2_tstamp Expiry() const;

  // Shim sink.
  Result<void> InstallSecret(Level level, bool write, const detail::Suite& suite,
                             std::span<const std::uint8_t> secret) override;
  Result<void> SendHandshake(Level level, std::span<const std::uint8_t> data) override;
  std::vector<std::uint8_t> LocalTransportParams() override;
  Result<void> PeerTransportParams(std::span<const std::uint8_t> data) override;

  // Ends the connection: sends a CONNECTION_CLOSE built from `ccerr` unless
  // null, then records `err` and wakes every waiter.
  void Terminate(Error err, const ngtcp2_connection_close_error* ccerr);
  void CloseWithLibError(int liberr);
  Error PeerCloseError();
  StreamState* FindStream(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  Endpoint* ep_;
  bool server_;
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<Shim> shim_;
  ngtcp2_path_storage ps_{};
  std::vector<std::string> cids_;  // connection ids registered in the endpoint table
  bool crypto_ctx_set_ = false;
  std::optional<Error> tls_error_;
  int param_error_ = 0;

  bool established_ = false;  // handshake completed (server) / confirmed (client)
  bool accepted_ = false;
  std::optional<Error> closed_;
  HandshakeInfo info_;

  std::map<std::int64_t, StreamState> streams_;
  std::deque<std::int64_t> incoming_streams_;
  DatagramQueue dgram_out_{kMaxQueuedDatagrams};
  DatagramQueue dgram_in_{kMaxReceivedDatagrams};
  std::uint64_t dgram_id_ = 0;
  bool datagrams_local_ = false;
  std::condition_variable_any cv_;
};

// ---------------------------------------------------------------------------
// One I/O thread serving the sockets of several endpoints: their packets,
// their timers and the work the API methods hand over.

class EventLoop {
 public:
  EventLoop();
  // No endpoint may be registered any more.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void Add(Endpoint* ep);
  // Once this returns the loop no longer touches `ep`.
  void Remove(Endpoint* ep);
  void Wake() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  }

 private:
  void Run();

  std::mutex mu_;  // guards eps_ and stopping_; held while the endpoints are served
  std::vector<Endpoint*> eps_;
  bool stopping_ = false;
  int wake_fd_ = -1;
  std::vector<std::uint8_t> buf_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// A UDP socket with its connection table, served by an event loop.

class Endpoint {
 public:
  Endpoint(int fd, const sockaddr_storage& local, bool server, Config config, std::shared_ptr<const TlsContext> tls,
           std::shared_ptr<EventLoop> loop)
      : fd_(fd), local_(local), server_(server), config_(config), tls_(std::move(tls)), loop_(std::move(loop)) {}
  ~Endpoint() {
    if (registered_) loop_->Remove(this);
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) {
        if (!c->closed_) c->Terminate(ErrClosed, nullptr);
      }
      conns_.clear();
      table_.clear();
      accept_q_.clear();
    }
    close(fd_);
  }

  void Start() {
    registered_ = true;
    loop_->Add(this);
  }
  // Asks the loop to serve this endpoint soon.
  void Wake() {
    dirty_.store(true, std::memory_order_release);
    loop_->Wake();
  }

  void Register(const std::string& cid, const std::shared_ptr<ConnCore>& c) {
    table_[cid] = c;
    c->cids_.push_back(cid);
  }
  void Unregister(const std::string& cid) { table_.erase(cid); }

  void Send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len) {
    const auto* sa = path.remote.addr;
    ssize_t n;
    do {
      n = sendto(fd_, data, len, 0, sa, path.remote.addrlen);
    } while (n < 0 && errno == EINTR);
    // A full socket buffer drops the packet; QUIC recovers as from loss.
  }

  // Queues a connection that completed its handshake for Accept. One the peer
  // closes before it is accepted stays queued, so the caller learns why; only
  // when the queue is full do closed ones make room.
  void Enqueue(std::shared_ptr<ConnCore> c) {
    if (accept_q_.size() >= kMaxPendingHandshakes) {
      std::erase_if(accept_q_, [](const std::shared_ptr<ConnCore>& q) { return q->closed_.has_value(); });
    }
    if (accept_q_.size() >= kMaxPendingHandshakes) return;
    accept_q_.push_back(std::move(c));
  }

  // Called with the lock held when a connection's state changed.
  void Changed(ConnCore& c) {
    if (c.closed_) {
      for (const auto& cid : c.cids_) table_.erase(cid);
      c.cids_.clear();
    }
    accept_cv_.notify_all();
  }

  // Loop side, with mu_ held: the earliest timer of the connections.
  ngtcp2_tstamp NextExpiry() const {
    ngtcp2_tstamp next = UINT64_MAX;
    for (const auto& c : conns_) next = std::min(next, c->Expiry());
    return next;
  }
  // Loop side: reads what arrived (when `readable`), runs due timers and
  // sends what the connections have to send.
  void Serve(bool readable, std::vector<std::uint8_t>& buf);
  void Dispatch(const sockaddr_storage& from, socklen_t fromlen, const std::uint8_t* data, std::size_t len);

  std::mutex mu_;
  int fd_;
  sockaddr_storage local_;
  bool server_;
  Config config_;
  std::shared_ptr<const TlsContext> tls_;
  std::shared_ptr<EventLoop> loop_;
  bool registered_ = false;
  std::atomic<bool> dirty_{false};
  bool listening_ = true;
  std::vector<std::shared_ptr<ConnCore>> conns_;
  std::unordered_map<std::string, std::shared_ptr<ConnCore>, CidHash, std::equal_to<>> table_;
  std::deque<std::shared_ptr<ConnCore>> accept_q_;
  std::condition_variable_any accept_cv_;
};

namespace {

// The loop of every dialed connection: started with the first dial, it lives
// as long as the process.
std::shared_ptr<EventLoop> ClientLoop() {
  static auto* loop = new std::shared_ptr<EventLoop>(std::make_shared<EventLoop>());
  return *loop;
}

}  // namespace

// ---------------------------------------------------------------------------
// ngtcp2 callbacks.

namespace {

ConnCore* Core(void* user_data) { return static_cast<ConnCore*>(user_data); }

int OnClientInitial(ngtcp2_conn* conn, void* ud) {
  if (ngtcp2_crypto_recv_client_initial_cb(conn, ngtcp2_conn_get_dcid(conn), ud) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ConnCore* c = Core(ud);
  auto r = c->shim_->Start();
  if (!r) {
    c->tls_error_ = r.error();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int OnRecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t, const uint8_t* data, size_t len,
                     void* ud) {
  ConnCore* c = Core(ud);
  Level lv;
  switch (level) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL: lv = Level::kInitial; break;
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE: lv = Level::kHandshake; break;
    case NGTCP2_CRYPTO_LEVEL_APPLICATION: lv = Level::kApplication; break;
    default: return NGTCP2_ERR_CRYPTO;
  }
  const bool was_complete = c->shim_->complete();
  auto r = c->shim_->Receive(lv, std::span<const std::uint8_t>(data, len));
  if (!r) {
    if (c->param_error_ != 0) return c->param_error_;
    if (!c->tls_error_) c->tls_error_ = r.error();
    ngtcp2_conn_set_tls_alert(conn, c->shim_->alert());
    return NGTCP2_ERR_CRYPTO;
  }
  if (!was_complete && c->shim_->complete()) {
    c->info_ = c->shim_->info();
    ngtcp2_conn_handshake_completed(conn);
  }
  return 0;
}

int OnHandshakeCompleted(ngtcp2_conn*, void* ud) {
  ConnCore* c = Core(ud);
  if (c->server_) {
    c->established_ = true;
    if (c->ep_->listening_) c->ep_->Enqueue(c->shared_from_this());
    c->ep_->Changed(*c);
  }
  return 0;
}

int OnHandshakeConfirmed(ngtcp2_conn*, void* ud) {
  ConnCore* c = Core(ud);
  if (!c->server_) {
    c->established_ = true;
    c->cv_.notify_all();
  }
  return 0;
}

int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* ud,
                     void*) {
  ConnCore* c = Core(ud);
  StreamState& s = c->streams_[id];
  s.id = id;
  s.recv.insert(s.recv.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  c->cv_.notify_all();
  return 0;
}

int OnStreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
  ConnCore* c = Core(ud);
  StreamState& s = c->streams_[id];
  s.id = id;
  if (ngtcp2_is_bidi_stream(id)) {
    c->incoming_streams_.push_back(id);
    c->cv_.notify_all();
  }
  return 0;
}

int OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  ConnCore* c = Core(ud);
  if (StreamState* s = c->FindStream(id)) {
    s->closed = true;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
      const Error err = errors::WrapText(fmt::format("stream {} closed with code {}", id, code), ErrStreamReset);
      if (!s->fin_received && !s->read_error) s->read_error = err;
      if (!s->write_error) s->write_error = err;
    }
  }
  if (!ngtcp2_conn_is_local_stream(c->conn_, id) && ngtcp2_is_bidi_stream(id)) {
    // The peer may open a new stream once this one is gone.
    ngtcp2_conn_extend_max_streams_bidi(c->conn_, 1);
  }
  c->cv_.notify_all();
  return 0;
}

int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  ConnCore* c = Core(ud);
  StreamState& s = c->streams_[id];
  s.id = id;
  s.read_error = errors::WrapText(fmt::format("stream {} reset by peer with code {}", id, code), ErrStreamReset);
  c->cv_.notify_all();
  return 0;
}

int OnStreamStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*) {
  ConnCore* c = Core(ud);
  StreamState& s = c->streams_[id];
  s.id = id;
  if (!s.write_error) {
    s.write_error = errors::WrapText(fmt::format("stream {} stopped by peer with code {}", id, code), ErrStreamReset);
  }
  c->cv_.notify_all();
  return 0;
}

int OnAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  ConnCore* c = Core(ud);
  StreamState* s = c->FindStream(id);
  if (!s) return 0;
  const std::uint64_t acked = offset + len;
  while (!s->chunks.empty() && s->base + s->chunks.front().size() <= acked) {
    s->base += s->chunks.front().size();
    s->chunks.pop_front();
  }
  c->cv_.notify_all();
  return 0;
}

int OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  ConnCore* c = Core(ud);
  if (StreamState* s = c->FindStream(id)) s->blocked = false;
  return 0;
}

int OnExtendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* ud) {
  Core(ud)->cv_.notify_all();
  return 0;
}

int OnRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  ConnCore* c = Core(ud);
  if (c->dgram_in_.full()) return 0;  // unread: dropped
  c->dgram_in_.Push(std::span<const std::uint8_t>(data, len));
  c->cv_.notify_all();
  return 0;
}

void OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

int OnNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnCore* c = Core(ud);
  std::uint8_t data[NGTCP2_MAX_CIDLEN];
  Random(data, cidlen);
  ngtcp2_cid_init(cid, data, cidlen);
  Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (c->server_) c->ep_->Register(CidKey(data, cidlen), c->shared_from_this());
  return 0;
}

int OnRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnCore* c = Core(ud);
  if (c->server_) {
    const std::string key = CidKey(cid->data, cid->datalen);
    c->ep_->Unregister(key);
    std::erase(c->cids_, key);
  }
  return 0;
}

ngtcp2_callbacks Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = OnClientInitial;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.handshake_confirmed = OnHandshakeConfirmed;
  }
  cb.recv_crypto_data = OnRecvCryptoData;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = OnRand;
  cb.get_new_connection_id = OnNewConnectionId;
  cb.remove_connection_id = OnRemoveConnectionId;
  cb.recv_stream_data = OnRecvStreamData;
  cb.stream_open = OnStreamOpen;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.stream_stop_sending = OnStreamStopSending;
  cb.acked_stream_data_offset = OnAckedStreamData;
  cb.extend_max_stream_data = OnExtendMaxStreamData;
  cb.extend_max_local_streams_bidi = OnExtendMaxLocalStreams;
  cb.recv_datagram = OnRecvDatagram;
  return cb;
}

}  // namespace

// ---------------------------------------------------------------------------
// ConnCore.

ConnCore::~ConnCore() {
  shim_.reset();
  if (conn_) ngtcp2_conn_del(conn_);
}

Result<void> ConnCore::Init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_path& path,
                            std::uint32_t version, const ngtcp2_cid* original_dcid, const Config& config,
                            std::shared_ptr<const TlsContext> tls) {
  ngtcp2_path_storage_init(&ps_, path.local.addr, path.local.addrlen, path.remote.addr, path.remote.addrlen, nullptr);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.handshake_timeout = Nanos(config.handshake_timeout);
  settings.max_window = 0;         // fixed windows: credit comes back only as data is read
  settings.max_stream_window = 0;
  if (std::getenv("TV_QUIC_DEBUG")) {
    settings.log_printf = DebugLog;
  }
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config.stream_window;
  params.initial_max_stream_data_bidi_remote = config.stream_window;
  params.initial_max_stream_data_uni = config.stream_window;
  params.initial_max_data = config.connection_window;
  params.initial_max_streams_bidi = config.max_incoming_bidi_streams;
  params.initial_max_streams_uni = config.max_incoming_uni_streams;
  params.max_idle_timeout = Nanos(config.idle_timeout);
  params.max_datagram_frame_size = config.datagrams ? 65535 : 0;
  datagrams_local_ = config.datagrams;
  if (original_dcid) params.original_dcid = *original_dcid;

  const ngtcp2_callbacks cb = Callbacks(server_);
  const int rv = server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &ps_.path, version, &cb, &settings, &params,
                                                  nullptr, this)
                         : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ps_.path, version, &cb, &settings, &params,
                                                  nullptr, this);
  if (rv != 0) return errors::Fail(errors::Errorf("QUIC connection: {}", ngtcp2_strerror(rv)));
  if (config.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, Nanos(config.keep_alive));
  shim_ = TV_TRY(Shim::New(std::move(tls), this));
  return {};
}

Result<void> ConnCore::InstallSecret(Level level, bool write, const detail::Suite& suite,
                                     std::span<const std::uint8_t> secret) {
  if (!crypto_ctx_set_) {
    ngtcp2_crypto_ctx ctx{};
    ctx.aead.max_overhead = 16;
    switch (suite.id) {
      case 0x1301:
        ctx.aead.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_AES_128_GCM));
        ctx.md.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_DIG_SHA256));
        ctx.hp.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_AES_128_CBC));
        ctx.max_encryption = 1ULL << 23;
        ctx.max_decryption_failure = 1ULL << 52;
        break;
      case 0x1302:
        ctx.aead.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_AES_256_GCM));
        ctx.md.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_DIG_SHA384));
        ctx.hp.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_AES_256_CBC));
        ctx.max_encryption = 1ULL << 23;
        ctx.max_decryption_failure = 1ULL << 52;
        break;
      case 0x1303:
        ctx.aead.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_CHACHA20_POLY1305));
        ctx.md.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_DIG_SHA256));
        ctx.hp.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_CHACHA20_32));
        ctx.max_encryption = 1ULL << 62;
        ctx.max_decryption_failure = 1ULL << 36;
        break;
      default:
        return errors::Fail(errors::New("unsupported TLS cipher suite"));
    }
    ngtcp2_conn_set_crypto_ctx(conn_, &ctx);
    crypto_ctx_set_ = true;
  }
  const int rv = write ? ngtcp2_crypto_derive_and_install_tx_key(conn_, nullptr, nullptr, nullptr, ToNg(level),
                                                                 secret.data(), secret.size())
                       : ngtcp2_crypto_derive_and_install_rx_key(conn_, nullptr, nullptr, nullptr, ToNg(level),
                                                                 secret.data(), secret.size());
  if (rv != 0) return errors::Fail(errors::New("QUIC key installation failed"));
  return {};
}

Result<void> ConnCore::SendHandshake(Level level, std::span<const std::uint8_t> data) {
  const int rv = ngtcp2_conn_submit_crypto_data(conn_, ToNg(level), data.data(), data.size());
  if (rv != 0) return errors::Fail(errors::Errorf("QUIC handshake data: {}", ngtcp2_strerror(rv)));
  return {};
}

std::vector<std::uint8_t> ConnCore::LocalTransportParams() {
  std::vector<std::uint8_t> buf(512);
  const ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn_, buf.data(), buf.size());
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

Result<void> ConnCore::PeerTransportParams(std::span<const std::uint8_t> data) {
  const int rv = ngtcp2_conn_decode_remote_transport_params(conn_, data.data(), data.size());
  if (rv != 0) {
    param_error_ = rv;
    return errors::Fail(errors::Errorf("QUIC transport parameters: {}", ngtcp2_strerror(rv)));
  }
  return {};
}

Error ConnCore::PeerCloseError() {
  ngtcp2_connection_close_error ce;
  ngtcp2_conn_get_connection_close_error(conn_, &ce);
  const std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reason ? ce.reasonlen : 0);
  switch (ce.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return errors::WrapText(
                 fmt::format("connection closed by peer with application code {}: {}", ce.error_code, reason),
                 ApplicationClose(ce.error_code))
          .Marked(ErrClosed);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return errors::WrapText(ErrIdleTimeout.Message(), ErrIdleTimeout).Marked(ErrClosed);
    default:
      break;
  }
  if ((ce.error_code & ~0xffULL) == NGTCP2_CRYPTO_ERROR) {
    const auto alert = static_cast<std::uint8_t>(ce.error_code & 0xff);
    return errors::Errorf("peer refused the TLS handshake: alert {} ({})", alert, AlertText(alert)).Marked(ErrClosed);
  }
  return errors::Errorf("connection closed by peer with transport error 0x{:x}{}{}", ce.error_code,
                        reason.empty() ? "" : ": ", reason)
      .Marked(ErrClosed);
}

void ConnCore::Terminate(Error err, const ngtcp2_connection_close_error* ccerr) {
  if (closed_) return;
  if (ccerr && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::uint8_t buf[kMaxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, ccerr, Now());
    if (n > 0) ep_->Send(ps_.path, buf, static_cast<std::size_t>(n));
  }
  closed_ = std::move(err);
  for (auto& [id, s] : streams_) {
    if (!s.read_error) s.read_error = *closed_;
    if (!s.write_error) s.write_error = *closed_;
  }
  cv_.notify_all();
  ep_->Changed(*this);
}

void ConnCore::CloseWithLibError(int liberr) {
  if (liberr == NGTCP2_ERR_DRAINING) {
    Terminate(PeerCloseError(), nullptr);
    return;
  }
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
    Terminate(errors::WrapText(ErrIdleTimeout.Message(), ErrIdleTimeout).Marked(ErrClosed), nullptr);
    return;
  }
  if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    Terminate(errors::WrapText(ErrHandshakeTimeout.Message(), ErrHandshakeTimeout).Marked(ErrClosed), nullptr);
    return;
  }
  if (liberr == NGTCP2_ERR_DROP_CONN) {
    Terminate(errors::New("connection dropped").Marked(ErrClosed), nullptr);
    return;
  }
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  Error err = errors::Errorf("QUIC connection failed: {}", ngtcp2_strerror(liberr)).Marked(ErrClosed);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
    if (tls_error_) err = *tls_error_;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ce, liberr, nullptr, 0);
    if (tls_error_ && liberr == NGTCP2_ERR_CALLBACK_FAILURE) err = *tls_error_;
  }
  Terminate(std::move(err), &ce);
}

void ConnCore::OnPacket(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len) {
  if (closed_) return;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, Now());
  if (rv != 0) CloseWithLibError(rv);
}

void ConnCore::OnExpiry() {
  if (closed_) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  if (rv != 0) CloseWithLibError(rv);
}

ngtcp2_tstamp ConnCore::Expiry() const { return closed_ ? UINT64_MAX : ngtcp2_conn_get_expiry(conn_); }

namespace {
std::size_t MaxDatagramLocked(ConnCore& c);
}  // namespace

void ConnCore::Flush() {
  if (closed_) return;
  std::uint8_t buf[65536];
  const std::size_t destlen = std::min(sizeof buf, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  const ngtcp2_tstamp ts = Now();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  for (auto& [id, s] : streams_) s.blocked = false;

  for (int guard = 0; guard < 4096; ++guard) {
    ngtcp2_ssize nwrite;
    if (!dgram_out_.empty()) {
      int accepted = 0;
      ngtcp2_vec v{const_cast<std::uint8_t*>(dgram_out_.front().data()), dgram_out_.front().size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, destlen, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, dgram_id_++, &v, 1, ts);
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        dgram_out_.Pop();
        continue;
      }
      if (nwrite == NGTCP2_ERR_INVALID_STATE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
        dgram_out_.Pop();  // the peer cannot take it; dropped
        continue;
      }
      if (nwrite < 0) {
        CloseWithLibError(static_cast<int>(nwrite));
        return;
      }
      if (accepted) {
        dgram_out_.Pop();
      } else if (nwrite == 0 && dgram_out_.front().size() > MaxDatagramLocked(*this)) {
        dgram_out_.Pop();  // the path no longer takes it; dropped
        continue;
      }
      // Otherwise nothing was written because of congestion or pacing: the
      // datagram stays queued until the next write opportunity.
      if (nwrite == 0) break;
      ep_->Send(ps.path, buf, static_cast<std::size_t>(nwrite));
      continue;
    }

    StreamState* st = nullptr;
    for (auto& [id, s] : streams_) {
      if (s.blocked || s.write_error) continue;
      if (s.sent < s.end || (s.fin_queued && !s.fin_sent)) {
        st = &s;
        break;
      }
    }
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    std::uint64_t offered = 0;
    if (st) {
      sid = st->id;
      std::uint64_t off = st->base;
      for (auto& chunk : st->chunks) {
        const std::uint64_t chunk_end = off + chunk.size();
        if (chunk_end > st->sent && nvec < 16) {
          const std::uint64_t skip = st->sent > off ? st->sent - off : 0;
          vec[nvec].base = chunk.data() + skip;
          vec[nvec].len = chunk.size() - skip;
          offered += vec[nvec].len;
          ++nvec;
        }
        off = chunk_end;
      }
      if (st->fin_queued && st->sent + offered == st->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, destlen, &ndatalen, flags, sid, vec, nvec, ts);
    if (st && ndatalen >= 0) {
      st->sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->end) st->fin_sent = true;
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (st && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED)) {
        st->blocked = true;
        continue;
      }
      if (st && (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        if (!st->write_error) st->write_error = errors::WrapText("stream closed for writing", ErrStreamReset);
        cv_.notify_all();
        continue;
      }
      CloseWithLibError(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    ep_->Send(ps.path, buf, static_cast<std::size_t>(nwrite));
  }
  // The handshake flights go out as bursts within the congestion window:
  // paced on the initial RTT guess of 333 ms they would wait tens of
  // milliseconds each. Pacing starts from the measured RTT once the handshake
  // is complete.
  if (ngtcp2_conn_get_handshake_completed(conn_)) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

// ---------------------------------------------------------------------------
// Endpoint loop.

void Endpoint::Dispatch(const sockaddr_storage& from, socklen_t fromlen, const std::uint8_t* data, std::size_t len) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;  // also unsupported versions: dropped
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
  path.local.addrlen = AddrLen(local_);
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&from));
  path.remote.addrlen = fromlen;

  std::shared_ptr<ConnCore> c;
  if (server_) {
    auto it = table_.find(CidView(vc.dcid, vc.dcidlen));
    if (it != table_.end()) c = it->second;
  } else if (!conns_.empty()) {
    c = conns_.front();
  }
  if (!c) {
    if (!server_ || !listening_) return;
    std::size_t pending = 0;
    for (const auto& x : conns_) pending += (!x->accepted_ && !x->closed_) ? 1 : 0;
    if (pending >= kMaxPendingHandshakes) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    auto core = std::make_shared<ConnCore>(this, true);
    std::uint8_t scid_data[kCidLen];
    Random(scid_data, kCidLen);
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, scid_data, kCidLen);
    if (!core->Init(hd.scid, scid, path, hd.version, &hd.dcid, config_, tls_)) return;
    conns_.push_back(core);
    Register(CidKey(scid.data, scid.datalen), core);
    Register(CidKey(hd.dcid.data, hd.dcid.datalen), core);
    c = core;
  }
  c->OnPacket(path, data, len);
}

void Endpoint::Serve(bool readable, std::vector<std::uint8_t>& buf) {
  std::lock_guard lock(mu_);
  const bool dirty = dirty_.exchange(false, std::memory_order_acq_rel);
  if (readable) {
    for (int i = 0; i < 256; ++i) {
      sockaddr_storage from{};
      socklen_t fromlen = sizeof from;
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromlen);
      if (n < 0) break;
      Dispatch(from, fromlen, buf.data(), static_cast<std::size_t>(n));
    }
  }
  const ngtcp2_tstamp t = Now();
  if (!readable && !dirty && NextExpiry() > t) return;
  for (std::size_t i = 0; i < conns_.size(); ++i) {
    auto c = conns_[i];
    if (c->Expiry() <= t) c->OnExpiry();
    c->Flush();
  }
  // Closed connections leave the table; handles keep their state alive.
  std::erase_if(conns_, [](const std::shared_ptr<ConnCore>& c) { return c->closed_.has_value(); });
}

EventLoop::EventLoop() : buf_(65536) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

EventLoop::~EventLoop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  Wake();
  thread_.join();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void EventLoop::Add(Endpoint* ep) {
  {
    std::lock_guard lock(mu_);
    eps_.push_back(ep);
  }
  Wake();
}

void EventLoop::Remove(Endpoint* ep) {
  {
    std::lock_guard lock(mu_);
    std::erase(eps_, ep);
  }
  Wake();
}

void EventLoop::Run() {
  std::unique_lock lock(mu_);
  std::vector<pollfd> fds;
  std::vector<Endpoint*> polled;
  while (!stopping_) {
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    polled.clear();
    ngtcp2_tstamp next = UINT64_MAX;
    for (Endpoint* ep : eps_) {
      {
        std::lock_guard ep_lock(ep->mu_);
        next = std::min(next, ep->NextExpiry());
      }
      fds.push_back(pollfd{ep->fd_, POLLIN, 0});
      polled.push_back(ep);
    }
    const ngtcp2_tstamp now = Now();
    int timeout_ms = -1;
    if (next != UINT64_MAX) {
      timeout_ms = next <= now ? 0 : static_cast<int>(std::min<ngtcp2_tstamp>((next - now + 999999) / 1000000, 60000));
    }
    lock.unlock();
    poll(fds.data(), fds.size(), timeout_ms);
    lock.lock();
    if (stopping_) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      (void)!read(wake_fd_, &v, sizeof v);
    }
    // Endpoints removed meanwhile are no longer in eps_; one added meanwhile
    // is served on the next round (it woke the loop).
    for (Endpoint* ep : eps_) {
      bool readable = false;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (polled[i] == ep && fds[i + 1].revents != 0) readable = true;
      }
      ep->Serve(readable, buf_);
    }
  }
}

// ---------------------------------------------------------------------------
// Waiting helpers.

namespace {

template <class Pred>
Result<void> WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const Context& ctx,
                     Pred pred) {
  std::stop_token stop = ctx.stop;
  while (!pred()) {
    if (stop.stop_requested()) return errors::Fail(ErrCanceled);
    if (std::chrono::steady_clock::now() >= ctx.deadline) return errors::Fail(ErrTimeout);
    if (ctx.deadline == std::chrono::steady_clock::time_point::max()) {
      cv.wait(lock, stop, [&] { return pred(); });
    } else {
      cv.wait_until(lock, stop, ctx.deadline, [&] { return pred(); });
    }
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection.

Connection::Connection(std::shared_ptr<ConnCore> core, std::shared_ptr<Endpoint> ep)
    : core_(std::move(core)), ep_(std::move(ep)) {}

Connection::~Connection() { (void)Close(0, ""); }

const HandshakeInfo& Connection::Handshake() const { return core_->info_; }
bool Connection::IsServer() const { return core_->server_; }

std::string Connection::LocalAddress() const { return FormatAddress(ep_->local_); }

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

bool Connection::DatagramsEnabled() const {
  std::lock_guard lock(ep_->mu_);
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(core_->conn_);
  return core_->datagrams_local_ && p && p->max_datagram_frame_size > 0;
}

namespace {

std::size_t MaxDatagramLocked(ConnCore& c) {
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(c.conn_);
  if (!p || p->max_datagram_frame_size == 0) return 0;
  // Short header: flags, destination id, packet number (up to 4), AEAD tag;
  // DATAGRAM frame: type and a length of up to 4 bytes.
  const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(c.conn_)->datalen + 4 + 16 + 1 + 4;
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn_);
  std::size_t limit = path > overhead ? path - overhead : 0;
  const std::uint64_t frame_limit = p->max_datagram_frame_size > 5 ? p->max_datagram_frame_size - 5 : 0;
  return std::min<std::uint64_t>(limit, frame_limit);
}

}  // namespace

std::size_t Connection::MaxDatagramSize() const {
  std::lock_guard lock(ep_->mu_);
  return MaxDatagramLocked(*core_);
}

Result<void> Connection::SendDatagram(std::span<const std::uint8_t> data) {
  bool wake;
  {
    std::lock_guard lock(ep_->mu_);
    ConnCore& c = *core_;
    if (c.closed_) return errors::Fail(*c.closed_);
    const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(c.conn_);
    if (!c.datagrams_local_ || !p || p->max_datagram_frame_size == 0) return errors::Fail(ErrNoDatagrams);
    if (data.size() > MaxDatagramLocked(c)) return errors::Fail(ErrDatagramTooLarge);
    // A queue that holds datagrams already has its flush coming: the wake of
    // the send that filled it, or the acknowledgement or timer that a
    // congestion-limited flush waits for. Only the first one wakes the loop.
    wake = c.dgram_out_.empty();
    if (c.dgram_out_.full()) c.dgram_out_.Pop();
    c.dgram_out_.Push(data);
  }
  if (wake) ep_->Wake();
  return {};
}

Result<std::vector<std::uint8_t>> Connection::ReceiveDatagram(const Context& ctx) {
  std::unique_lock lock(ep_->mu_);
  ConnCore& c = *core_;
  TV_CHECK(WaitFor(c.cv_, lock, ctx, [&] { return !c.dgram_in_.empty() || c.closed_; }));
  if (c.dgram_in_.empty()) return errors::Fail(*c.closed_);
  return c.dgram_in_.Take();
}

Result<std::size_t> Connection::ReceiveDatagram(std::span<std::uint8_t> buf, const Context& ctx) {
  std::unique_lock lock(ep_->mu_);
  ConnCore& c = *core_;
  TV_CHECK(WaitFor(c.cv_, lock, ctx, [&] { return !c.dgram_in_.empty() || c.closed_; }));
  if (c.dgram_in_.empty()) return errors::Fail(*c.closed_);
  const std::span<const std::uint8_t> d = c.dgram_in_.front();
  const std::size_t n = d.size();
  if (n > buf.size()) {
    c.dgram_in_.Pop();
    return errors::Fail(errors::Wrap(fmt::format("datagram of {} bytes, buffer of {}", n, buf.size()), ErrShortBuffer));
  }
  std::copy(d.begin(), d.end(), buf.begin());
  c.dgram_in_.Pop();
  return n;
}

Result<std::unique_ptr<Stream>> Connection::OpenStream(const Context& ctx) {
  std::unique_lock lock(ep_->mu_);
  ConnCore& c = *core_;
  std::int64_t id = -1;
  TV_CHECK(WaitFor(c.cv_, lock, ctx, [&] {
    if (c.closed_) return true;
    return ngtcp2_conn_open_bidi_stream(c.conn_, &id, nullptr) == 0;
  }));
  if (c.closed_ && id < 0) return errors::Fail(*c.closed_);
  StreamState& s = c.streams_[id];
  s.id = id;
  return std::unique_ptr<Stream>(new Stream(core_, ep_, id));
}

Result<std::unique_ptr<Stream>> Connection::AcceptStream(const Context& ctx) {
  std::unique_lock lock(ep_->mu_);
  ConnCore& c = *core_;
  TV_CHECK(WaitFor(c.cv_, lock, ctx, [&] { return !c.incoming_streams_.empty() || c.closed_; }));
  if (c.incoming_streams_.empty()) return errors::Fail(*c.closed_);
  const std::int64_t id = c.incoming_streams_.front();
  c.incoming_streams_.pop_front();
  return std::unique_ptr<Stream>(new Stream(core_, ep_, id));
}

Result<void> Connection::Close(std::uint64_t code, std::string_view reason) {
  {
    std::lock_guard lock(ep_->mu_);
    ConnCore& c = *core_;
    if (c.closed_) return {};
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    // The reason must fit one packet with the frame around it.
    const std::size_t reason_len = std::min<std::size_t>(reason.size(), 512);
    ngtcp2_connection_close_error_set_application_error(&ce, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason_len);
    c.Terminate(errors::WrapText(fmt::format("connection closed with application code {}: {}", code, reason),
                                 ApplicationClose(code))
                    .Marked(ErrClosed),
                &ce);
  }
  ep_->Wake();
  return {};
}

std::optional<Error> Connection::CloseError() const {
  std::lock_guard lock(ep_->mu_);
  return core_->closed_;
}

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

Stream::~Stream() = default;

Result<std::size_t> Stream::Read(std::span<std::uint8_t> buf, const Context& ctx) {
  std::size_t n = 0;
  {
    std::unique_lock lock(ep_->mu_);
    ConnCore& c = *core_;
    StreamState& s = c.streams_[id_];
    TV_CHECK(WaitFor(c.cv_, lock, ctx, [&] { return !s.recv.empty() || s.fin_received || s.read_error; }));
    if (s.recv.empty()) {
      if (s.read_error) return errors::Fail(*s.read_error);
      return std::size_t{0};
    }
    n = std::min(buf.size(), s.recv.size());
    std::copy_n(s.recv.begin(), n, buf.begin());
    s.recv.erase(s.recv.begin(), s.recv.begin() + static_cast<std::ptrdiff_t>(n));
    if (!c.closed_) {
      ngtcp2_conn_extend_max_stream_offset(c.conn_, id_, n);
      ngtcp2_conn_extend_max_offset(c.conn_, n);
    }
  }
  ep_->Wake();
  return n;
}

Result<void> Stream::Write(std::span<const std::uint8_t> data, const Context& ctx) {
  {
    std::unique_lock lock(ep_->mu_);
    ConnCore& c = *core_;
    StreamState& s = c.streams_[id_];
    if (s.fin_queued) return errors::Fail(errors::New("write on a finished stream"));
    TV_CHECK(WaitFor(c.cv_, lock, ctx, [&] { return s.write_error || s.end - s.base < kMaxUnacked; }));
    if (s.write_error) return errors::Fail(*s.write_error);
    if (data.empty()) return {};
    s.chunks.emplace_back(data.begin(), data.end());
    s.end += data.size();
  }
  ep_->Wake();
  return {};
}

Result<void> Stream::CloseWrite() {
  {
    std::lock_guard lock(ep_->mu_);
    ConnCore& c = *core_;
    StreamState& s = c.streams_[id_];
    if (s.write_error) return errors::Fail(*s.write_error);
    s.fin_queued = true;
  }
  ep_->Wake();
  return {};
}

void Stream::Cancel(std::uint64_t code) {
  {
    std::lock_guard lock(ep_->mu_);
    ConnCore& c = *core_;
    StreamState& s = c.streams_[id_];
    const Error err = errors::WrapText(fmt::format("stream {} canceled with code {}", id_, code), ErrStreamReset);
    if (!s.read_error) s.read_error = err;
    if (!s.write_error) s.write_error = err;
    if (!c.closed_) ngtcp2_conn_shutdown_stream(c.conn_, id_, code);
    c.cv_.notify_all();
  }
  ep_->Wake();
}

// ---------------------------------------------------------------------------
// Dial and Listen.

Result<std::unique_ptr<Connection>> Dial(const Context& ctx, std::string_view address, const TlsConfig& tls,
                                         const Config& config, std::string_view bind_address) {
  const sockaddr_storage remote = TV_TRY(ParseAddress(address, false));
  sockaddr_storage local{};
  if (!bind_address.empty()) {
    local = TV_TRY(ParseAddress(bind_address, true));
    if (local.ss_family != remote.ss_family) {
      return errors::Fail(errors::Errorf("local address {} and server address {} differ in family",
                                         errors::Quote(bind_address), errors::Quote(address)));
    }
  } else {
    local.ss_family = remote.ss_family;
  }
  auto tls_ctx = TV_TRY(TlsContext::Shared(tls, false));
  const int fd = TV_TRY(OpenSocket(local));
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  auto ep = std::make_shared<Endpoint>(fd, local, false, config, tls_ctx, ClientLoop());
  auto core = std::make_shared<ConnCore>(ep.get(), false);
  {
    std::lock_guard lock(ep->mu_);
    std::uint8_t d[kCidLen], s[kCidLen];
    Random(d, kCidLen);
    Random(s, kCidLen);
    ngtcp2_cid dcid, scid;
    ngtcp2_cid_init(&dcid, d, kCidLen);
    ngtcp2_cid_init(&scid, s, kCidLen);
    sockaddr_storage remote_copy = remote;
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    path.local.addrlen = AddrLen(local);
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_copy);
    path.remote.addrlen = AddrLen(remote);
    TV_CHECK(core->Init(dcid, scid, path, NGTCP2_PROTO_VER_V1, nullptr, config, tls_ctx));
    ep->conns_.push_back(core);
  }
  ep->Start();
  ep->Wake();
  std::unique_ptr<Connection> conn(new Connection(core, ep));
  {
    std::unique_lock lock(ep->mu_);
    auto r = WaitFor(core->cv_, lock, ctx, [&] { return core->established_ || core->closed_; });
    if (!r) {
      lock.unlock();
      (void)conn->Close(0, "");
      return errors::Fail(r.error());
    }
    if (core->closed_) return errors::Fail(*core->closed_);
  }
  return conn;
}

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

Result<std::unique_ptr<Connection>> Listener::Accept(const Context& ctx) {
  std::unique_lock lock(ep_->mu_);
  TV_CHECK(WaitFor(ep_->accept_cv_, lock, ctx, [&] { return !ep_->accept_q_.empty() || !ep_->listening_; }));
  if (ep_->accept_q_.empty()) return errors::Fail(ErrListenerClosed);
  auto core = ep_->accept_q_.front();
  ep_->accept_q_.pop_front();
  core->accepted_ = true;
  return std::unique_ptr<Connection>(new Connection(core, ep_));
}

std::string Listener::Address() const { return FormatAddress(ep_->local_); }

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
    ep_->accept_q_.clear();
    ep_->accept_cv_.notify_all();
  }
  ep_->Wake();
}

}  // namespace tarnvex::quic
