// The event loop: one I/O thread serving the UDP sockets of several
// endpoints, reading packets into their connections, running timers and
// sending what the connections have to send.
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cstring>
#include <utility>

#include "internal/platform/thread.h"
#include "internal/quic/transport_internal.h"

namespace tarnvex::quic {

std::shared_ptr<EventLoop> ClientLoop() {
  static auto* loop = new std::shared_ptr<EventLoop>(std::make_shared<EventLoop>());
  return *loop;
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

void Endpoint::Receive(std::vector<std::uint8_t>& buf) {
  // Up to kRecvBatch messages per call; one message may hold a run of
  // packets the kernel coalesced, each gso_size long but the last.
  mmsghdr msgs[kRecvBatch];
  iovec iovs[kRecvBatch];
  sockaddr_storage from[kRecvBatch];
  alignas(cmsghdr) char control[kRecvBatch][CMSG_SPACE(sizeof(int))];
  for (int round = 0; round < 32; ++round) {
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      iovs[i] = {buf.data() + i * kRecvMessage, kRecvMessage};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    const int got = recvmmsg(fd_, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    for (int i = 0; i < got; ++i) {
      const msghdr& h = msgs[i].msg_hdr;
      std::size_t len = msgs[i].msg_len;
      std::size_t seg = len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int size;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          if (size > 0) seg = static_cast<std::size_t>(size);
        }
      }
      const std::uint8_t* p = static_cast<const std::uint8_t*>(iovs[i].iov_base);
      for (std::size_t off = 0; off < len; off += seg)
        Dispatch(from[i], h.msg_namelen, p + off, std::min(seg, len - off));
    }
    if (static_cast<std::size_t>(got) < kRecvBatch) return;
  }
}

void ConnCore::Notify() {
  if (!ep_->serving_) {
    cv_.notify_all();
    return;
  }
  if (notify_pending_) return;
  notify_pending_ = true;
  ep_->woken_.push_back(shared_from_this());
}

void Endpoint::Serve(bool readable, std::vector<std::uint8_t>& buf) {
  // Two passes, each waking its waiters once the lock is let go: first what
  // arrived, so that a reader waiting for it runs while the loop goes on to
  // the timers and to what the connections have to send.
  bool dirty;
  {
    std::lock_guard lock(mu_);
    dirty = dirty_.exchange(false, std::memory_order_acq_rel);
    if (readable) {
      serving_ = true;
      Receive(buf);
      EndServing();
    }
  }
  WakeServed();
  {
    std::lock_guard lock(mu_);
    serving_ = true;
    SendDue(readable || dirty);
    EndServing();
  }
  SendQueued(false);
  WakeServed();
}

void Endpoint::EndServing() {
  if (!sinking_.empty()) {
    const ngtcp2_tstamp now = Now();
    for (const auto& c : sinking_) c->FlushSunk(now);
    sinking_.clear();
  }
  serving_ = false;
  waking_.swap(woken_);
  for (const auto& c : waking_) c->notify_pending_ = false;
  wake_accept_ = std::exchange(accept_woken_, false);
}

void Endpoint::WakeServed() {
  // What changed did so under the lock, so a waiter that checked before is
  // already waiting and takes this wake-up. The handles keep the connections
  // alive; the loop's own lock keeps the endpoint.
  for (const auto& c : waking_) c->cv_.notify_all();
  waking_.clear();
  if (std::exchange(wake_accept_, false)) accept_cv_.notify_all();
}

void Endpoint::SendDue(bool due) {
  const ngtcp2_tstamp t = Now();
  if (!due && NextExpiry() > t) return;
  for (std::size_t i = 0; i < conns_.size(); ++i) {
    auto c = conns_[i];
    if (c->Expiry() <= t) c->OnExpiry();
    c->Flush();
  }
  Seal();
  // Closed connections leave the table; handles keep their state alive.
  std::erase_if(conns_, [](const std::shared_ptr<ConnCore>& c) { return c->closed_.has_value(); });
}

std::span<std::uint8_t> Endpoint::NextSlot() {
  if (batch_.queued.size() == kSendBatch || batch_.buf.size() - batch_.used < kMaxPacket) Seal();
  // A fresh batch gets its room once; a reused one keeps its own.
  if (batch_.buf.empty()) {
    batch_.buf.resize(kSendBuffer);
    batch_.queued.reserve(kSendBatch);
  }
  return std::span(batch_.buf).subspan(batch_.used);
}

void Endpoint::Commit(const ngtcp2_path& path, std::size_t len) {
  Queued q{};
  std::memcpy(&q.to, path.remote.addr, path.remote.addrlen);
  q.tolen = path.remote.addrlen;
  q.off = batch_.used;
  q.len = len;
  batch_.queued.push_back(q);
  batch_.used += len;
}

void Endpoint::Seal() {
  if (batch_.queued.empty()) return;
  bool backlog;
  {
    std::lock_guard out(out_mu_);
    sealed_.push_back(std::move(batch_));
    backlog = sealed_.size() > kMaxSealed;
    if (spare_.empty()) {
      batch_ = Batch{};
    } else {
      batch_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // The senders fell behind: this thread waits for its turn and sends, which
  // holds the connections back as a full socket would.
  if (backlog) SendQueued(true);
}

void Endpoint::SendQueued(bool wait) {
  for (;;) {
    std::unique_lock turn(send_mu_, std::defer_lock);
    if (wait) {
      turn.lock();
    } else if (!turn.try_lock()) {
      // The thread sending now finds these batches before it lets go.
      return;
    }
    for (;;) {
      Batch b;
      {
        std::lock_guard out(out_mu_);
        if (sealed_.empty()) break;
        b = std::move(sealed_.front());
        sealed_.pop_front();
      }
      Transmit(b);
      b.queued.clear();
      b.used = 0;
      std::lock_guard out(out_mu_);
      if (spare_.size() < kMaxSealed) spare_.push_back(std::move(b));
    }
    turn.unlock();
    // A batch sealed after the last look, while this thread still held the
    // turn, was left to it by a sender that did not wait.
    std::lock_guard out(out_mu_);
    if (sealed_.empty()) return;
    wait = false;
  }
}

void Endpoint::Transmit(Batch& b) {
  // Runs of packets of one size (the last of a run may be shorter) to one
  // destination become one message with a segment size.
  const std::vector<Queued>& queued = b.queued;
  mmsghdr msgs[kSendBatch];
  iovec iovs[kSendBatch];
  alignas(cmsghdr) char control[kSendBatch][CMSG_SPACE(sizeof(std::uint16_t))];
  std::size_t i = 0;
  while (i < queued.size()) {
    std::size_t nmsg = 0;
    const std::size_t first = i;
    std::size_t run_end[kSendBatch];
    while (i < queued.size()) {
      const Queued& q = queued[i];
      std::size_t j = i + 1;
      if (gso_) {
        while (j < queued.size() && queued[j - 1].len == q.len && queued[j].len <= q.len &&
               queued[j].tolen == q.tolen && std::memcmp(&queued[j].to, &q.to, q.tolen) == 0)
          ++j;
      }
      iovs[nmsg] = {b.buf.data() + q.off, queued[j - 1].off + queued[j - 1].len - q.off};
      msghdr& h = msgs[nmsg].msg_hdr;
      h = {};
      h.msg_name = const_cast<sockaddr_storage*>(&q.to);
      h.msg_namelen = q.tolen;
      h.msg_iov = &iovs[nmsg];
      h.msg_iovlen = 1;
      if (j - i > 1) {
        h.msg_control = control[nmsg];
        h.msg_controllen = sizeof control[nmsg];
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto seg = static_cast<std::uint16_t>(q.len);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      }
      run_end[nmsg++] = j;
      i = j;
    }
    std::size_t sent = 0;
    while (sent < nmsg) {
      const int n = sendmmsg(fd_, msgs + sent, static_cast<unsigned>(nmsg - sent), 0);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && gso_ && msgs[sent].msg_hdr.msg_controllen > 0 && (errno == EIO || errno == EINVAL)) {
        // No segmentation offload on this path: the rest go one by one.
        gso_ = false;
        i = sent == 0 ? first : run_end[sent - 1];
        break;
      }
      // A full socket buffer drops the packet; QUIC recovers as from loss.
      ++sent;
    }
    if (sent == nmsg) i = queued.size();
  }
}

void Endpoint::Send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len) {
  Seal();
  SendQueued(true);
  // Every batch sealed before it is on the wire now, and none can be sealed
  // meanwhile: the caller holds mu_.
  const auto* sa = path.remote.addr;
  ssize_t n;
  do {
    n = sendto(fd_, data, len, 0, sa, path.remote.addrlen);
  } while (n < 0 && errno == EINTR);
  // A full socket buffer drops the packet; QUIC recovers as from loss.
}

EventLoop::EventLoop() : buf_(kRecvBatch * kRecvMessage) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] {
    platform::PreferShortTurns();
    Run();
  });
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
        ep->planned_ = ep->NextExpiry();
        next = std::min(next, ep->planned_);
      }
      fds.push_back(pollfd{ep->fd_, POLLIN, 0});
      polled.push_back(ep);
    }
    // Timers (pacing among them) are kept to the microsecond, not rounded
    // up to whole milliseconds.
    const ngtcp2_tstamp now = Now();
    timespec timeout{};
    timespec* wait = nullptr;
    if (next != UINT64_MAX) {
      const ngtcp2_tstamp left = next <= now ? 0 : std::min<ngtcp2_tstamp>(next - now, 60 * NGTCP2_SECONDS);
      timeout.tv_sec = static_cast<time_t>(left / NGTCP2_SECONDS);
      timeout.tv_nsec = static_cast<long>(left % NGTCP2_SECONDS);
      wait = &timeout;
    }
    lock.unlock();
    ppoll(fds.data(), fds.size(), wait, nullptr);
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

}  // namespace tarnvex::quic
