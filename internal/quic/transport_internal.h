// What the files of the QUIC transport share: the connection state, the
// endpoint (a UDP socket with its connection table) and the event loop that
// serves endpoints, and small helpers. Not for use outside this package.
#pragma once

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/quic/datagram_queue.h"
#include "internal/quic/shim.h"
#include "internal/quic/transport.h"

namespace tarnvex::quic {

using detail::Level;
using detail::Shim;
using detail::TlsContext;

inline constexpr std::size_t kCidLen = 18;
inline constexpr std::size_t kMaxPacket = 1500;
// Datagrams waiting to be sent are bounded by how long congestion control
// holds them back: one refused for longer than this is dropped at the head, so
// that a standing queue never adds more delay. The count bounds memory at
// rates the time alone would not.
inline constexpr ngtcp2_duration kMaxDatagramSojourn = 5 * NGTCP2_MILLISECONDS;
inline constexpr std::size_t kMaxQueuedDatagrams = 1024;
// Datagrams this small (a TCP acknowledgement, an echo request, a name
// query) go into a queue of their own that is sent first, so that they never
// wait behind a bulk transfer's backlog. Nothing bulk is that small, and the
// queue's own bound keeps a flood of them from taking more than its share;
// that bound holds the acknowledgements of a bulk transfer the other way
// (tens of thousands a second) for as long as a reader may stall.
inline constexpr std::size_t kUrgentDatagram = 256;
inline constexpr std::size_t kMaxUrgentDatagrams = 1024;
inline constexpr std::size_t kMaxReceivedDatagrams = 1024;
// Received datagrams the application has not taken for this long are
// dropped from the head while more than kReceivedBacklog wait: a reader that
// falls behind a bulk transfer sees it as loss, not as a queue of ever older
// packets in front of everything else, and a slow reader of a few datagrams
// loses none.
inline constexpr ngtcp2_duration kMaxReceivedSojourn = 10 * NGTCP2_MILLISECONDS;
inline constexpr std::size_t kReceivedBacklog = 64;
inline constexpr std::size_t kMaxUnacked = 256 * 1024;
inline constexpr std::size_t kMaxPendingHandshakes = 256;
// Packets the loop sends with one system call, and the room they take.
inline constexpr std::size_t kSendBatch = 64;
inline constexpr std::size_t kSendBuffer = 65000;  // a segmented send stays below 64 KiB with headers
// Sealed batches waiting for a sender before the next seal sends them itself.
inline constexpr std::size_t kMaxSealed = 4;
// Receive calls take up to this many messages, each of up to 64 KiB (a
// coalesced run of packets).
inline constexpr std::size_t kRecvBatch = 8;
inline constexpr std::size_t kRecvMessage = 65536;

inline ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline ngtcp2_duration Nanos(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

inline std::string CidKey(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
// The same bytes for a look-up, without a copy.
inline std::string_view CidView(const std::uint8_t* data, std::size_t len) {
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

// Connection ids are looked up by view, so a received packet costs no copy.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};

std::string FormatAddress(const sockaddr_storage& sa);
Result<sockaddr_storage> ParseAddress(std::string_view text, bool allow_no_port);
socklen_t AddrLen(const sockaddr_storage& ss);
void Random(std::uint8_t* out, std::size_t len);
Result<int> OpenSocket(const sockaddr_storage& local);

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
  void TerminateHandshakeTimeout();
  // While the handshake is incomplete, when the time without a packet from
  // the peer reaches the handshake time-out; never once it completed.
  ngtcp2_tstamp HandshakeIdleExpiry() const;
  Error PeerCloseError();
  // Wakes the connection's waiters; see Endpoint::Serve.
  void Notify();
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

  ngtcp2_tstamp heard_ = 0;            // when the last packet from the peer was read, or the start
  ngtcp2_duration handshake_idle_ = 0;  // Config::handshake_timeout
  bool established_ = false;  // handshake completed (server) / confirmed (client)
  bool completed_ = false;    // handshake completed (either side)
  bool accepted_ = false;
  std::optional<Error> closed_;
  HandshakeInfo info_;

  std::map<std::int64_t, StreamState> streams_;
  std::deque<std::int64_t> incoming_streams_;
  DatagramQueue dgram_out_{kMaxQueuedDatagrams};
  DatagramQueue dgram_urgent_{kMaxUrgentDatagrams};  // sent before dgram_out_
  DatagramQueue dgram_in_{kMaxReceivedDatagrams};
  DatagramQueue dgram_in_urgent_{kMaxUrgentDatagrams};  // taken before dgram_in_
  // Drops the received datagrams that have waited longer than
  // kMaxReceivedSojourn, when more than kReceivedBacklog wait.
  void DropStaleReceived(ngtcp2_tstamp now) {
    if (dgram_in_.size() > kReceivedBacklog)
      receive_drops_ += dgram_in_.DropOlderThan(now > kMaxReceivedSojourn ? now - kMaxReceivedSojourn : 0);
  }
  // What Connection::Stats counts.
  std::uint64_t lost_datagrams_ = 0, probe_timeouts_ = 0, send_drops_ = 0, receive_drops_ = 0;
  // Readers waiting in WaitDatagram, and where the small datagrams go that
  // arrive while one waits with nothing queued (see
  // Connection::SetDatagramSink): those of one pass of the I/O thread are
  // kept back to back in dgram_sunk_ and offered together at its end.
  int dgram_readers_ = 0;
  std::function<std::size_t(std::span<const std::span<const std::uint8_t>>)> dgram_sink_;
  std::vector<std::uint8_t> dgram_sunk_;
  std::vector<std::size_t> dgram_sunk_sizes_;
  std::vector<std::span<const std::uint8_t>> dgram_sunk_spans_;
  // Whether a small datagram received now goes to the sink.
  bool Sinks() const;
  // Offers the datagrams kept this pass to the sink; those it does not take
  // are queued for the reader, in order.
  void FlushSunk(ngtcp2_tstamp now);
  std::uint64_t dgram_id_ = 0;
  bool datagrams_local_ = false;
  bool notify_pending_ = false;  // queued in the endpoint's woken_
  std::condition_variable cv_;
};


// The largest datagram payload that fits the connection's path now.
std::size_t MaxDatagramLocked(ConnCore& c);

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
      Seal();
    }
    SendQueued(true);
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
  // Caller side, with mu_ held: writes what `c` has to send now into the
  // send batch, to go out from the calling thread (SendQueued once mu_ is let
  // go) rather than waking the loop to send it (a hand-off that costs a
  // wake-up, and a round of the loop, before the packet leaves). True when
  // the loop must still serve the endpoint: the connection ended, or its next
  // timer now comes before the one the loop planned to wake for.
  bool FlushFromCaller(ConnCore& c) {
    if (!c.closed_) {
      c.Flush();
      Seal();
    }
    return c.closed_.has_value() || c.Expiry() < planned_;
  }
  // Caller side, once mu_ is let go after FlushFromCaller: sends what was
  // sealed, then wakes the loop when `wake`.
  void AfterFlush(bool wake) {
    SendQueued(false);
    if (wake) Wake();
  }

  void Register(const std::string& cid, const std::shared_ptr<ConnCore>& c) {
    table_[cid] = c;
    c->cids_.push_back(cid);
  }
  void Unregister(const std::string& cid) { table_.erase(cid); }

  // With mu_ held: sends one packet now, after the packets batched before it.
  void Send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len);

  // With mu_ held: the room for the next packet of the batch, which Commit
  // takes; a full batch is sealed to make room.
  std::span<std::uint8_t> NextSlot();
  void Commit(const ngtcp2_path& path, std::size_t len);
  // With mu_ held: queues the batch built so far for sending. The sending
  // itself (SendQueued) is done with mu_ let go, so that a send, which on a
  // local link runs the receiving side's stack in the sending thread, never
  // holds up a receive pass or a caller; only when senders fall behind by
  // kMaxSealed batches does it send from here.
  void Seal();
  // Sends the sealed batches, oldest first, one thread at a time. Unless
  // `wait`, a thread that finds another sending leaves its batches to it.
  void SendQueued(bool wait);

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
    if (serving_)
      accept_woken_ = true;
    else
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
  // Loop side, with mu_ held: the timers that are due and what the
  // connections have to send, when `due` or a timer is.
  void SendDue(bool due);
  // Loop side: ends a pass under mu_, taking the waiters it woke; then wakes
  // them once mu_ is let go.
  void EndServing();
  void WakeServed();
  void Receive(std::vector<std::uint8_t>& buf);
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
  // The earliest timer of the connections as the loop last read it before
  // waiting; the loop wakes no later than this without being asked.
  ngtcp2_tstamp planned_ = 0;
  bool listening_ = true;
  std::vector<std::shared_ptr<ConnCore>> conns_;
  std::unordered_map<std::string, std::shared_ptr<ConnCore>, CidHash, std::equal_to<>> table_;
  std::deque<std::shared_ptr<ConnCore>> accept_q_;
  std::condition_variable accept_cv_;
  // While the loop serves the endpoint, the waiters it wakes are woken only
  // once it has let go of the lock: a waiter woken at once would only wait
  // again for the lock, and be woken a second time when the loop is done.
  bool serving_ = false;
  std::vector<std::shared_ptr<ConnCore>> woken_;
  bool accept_woken_ = false;
  // The connections that kept datagrams for their sink during this pass.
  std::vector<std::shared_ptr<ConnCore>> sinking_;
  // The loop's own: the waiters of the last pass, woken after it.
  std::vector<std::shared_ptr<ConnCore>> waking_;
  bool wake_accept_ = false;

  // A batch of packets to send: back to back in buf, each with its
  // destination. Runs of equal-sized packets to one destination go out as
  // one segmented send where the kernel offers that (gso_).
  struct Queued {
    sockaddr_storage to;
    socklen_t tolen;
    std::size_t off, len;
  };
  struct Batch {
    std::vector<std::uint8_t> buf;
    std::vector<Queued> queued;
    std::size_t used = 0;
  };
  void Transmit(Batch& b);
  // The batch being built, under mu_.
  Batch batch_;
  // Under out_mu_ (taken after mu_ or send_mu_, never the other way): the
  // sealed batches, oldest first, and emptied ones kept for reuse.
  std::mutex out_mu_;
  std::deque<Batch> sealed_;
  std::vector<Batch> spare_;
  // Held by the one thread sending sealed batches, which keeps their order.
  std::mutex send_mu_;
  bool gso_ = true;  // under send_mu_
};

// The loop of every dialed connection: started with the first dial, it lives
// as long as the process.
std::shared_ptr<EventLoop> ClientLoop();

// Wakes a wait of WaitFor when its stop is requested: under the mutex, so
// that the wake-up cannot fall between the waiter's check and its wait.
struct WakeOnStop {
  std::mutex* mu;
  std::condition_variable* cv;
  void operator()() const {
    std::lock_guard lock(*mu);
    cv->notify_all();
  }
};

// Waits on `cv` with `lock` held until `pred` holds, `ctx`'s stop is
// requested or its deadline passes. The waits are on plain condition
// variables: a stop-aware one holds a woken waiter back on a lock of its own
// that the waker still holds, a second wake-up on every hand-over.
template <class Pred>
Result<void> WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const Context& ctx,
                     Pred pred) {
  if (pred()) return {};
  // The stop's callback comes and goes with the mutex let go: it runs at
  // once on this thread when the stop was already requested, and its removal
  // waits for a run on another thread, which takes the mutex.
  std::optional<std::stop_callback<WakeOnStop>> on_stop;
  if (ctx.stop.stop_possible()) {
    lock.unlock();
    on_stop.emplace(ctx.stop, WakeOnStop{lock.mutex(), &cv});
    lock.lock();
  }
  Result<void> result;
  while (!pred()) {
    if (ctx.stop.stop_requested()) {
      result = errors::Fail(ErrCanceled);
      break;
    }
    if (std::chrono::steady_clock::now() >= ctx.deadline) {
      result = errors::Fail(ErrTimeout);
      break;
    }
    if (ctx.deadline == std::chrono::steady_clock::time_point::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, ctx.deadline);
    }
  }
  if (!on_stop) return result;
  lock.unlock();
  on_stop.reset();
  lock.lock();
  // What held may have changed while the mutex was let go.
  if (result && !pred()) return WaitFor(cv, lock, ctx, pred);
  return result;
}

}  // namespace tarnvex::quic
