// The event loop: one I/O thread serving the UDP sockets of several
// endpoints, reading packets into their connections, running timers and
// sending what the connections have to send.
#include <poll.h>
#include <sys/eventfd.h>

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

}  // namespace tarnvex::quic
