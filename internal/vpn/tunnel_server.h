// The server side of a test tunnel: a session listener in a network
// namespace, and a TUN device there whose packets go to and come from the
// current session, so that the namespace's kernel answers for the far side
// of the tunnel. Sessions are accepted one after another.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors/testing.h"
#include "internal/netif/netlink.h"
#include "internal/netif/testing.h"
#include "internal/netif/tun.h"
#include "internal/platform/thread.h"
#include "internal/quic/transport.h"
#include "internal/tunnel/session.h"

namespace tarnvex::vpn::testing {

class TunnelServer {
 public:
  TunnelServer(std::string ns, SessionConfig cfg, quic::TlsConfig tls)
      : ns_(std::move(ns)), cfg_(std::move(cfg)), tls_(std::move(tls)) {}
  ~TunnelServer() {
    Stop();
    if (tun_) (void)tun_->Close();
    if (reader_.joinable()) reader_.join();
  }

  // The TUN device `name` holding `address`, routing `peers` to the tunnel,
  // and its reader.
  void SetUpDevice(const std::string& name = "tvsrv", const std::string& address = "10.20.0.10/24",
                   const std::string& peers = "10.9.0.0/29") {
    netif::testing::InNetns(ns_, [&] {
      // Offloading like the client's adapter: a bulk transfer's segments
      // go into the stack joined and come out of it in frames.
      auto tun = netif::Tun::Create(name, netif::Tun::Framing::kOffload);
      ASSERT_TRUE(tun) << errors::testing::Message(tun);
      tun_ = std::move(*tun);
      auto nl = netif::Netlink::Open();
      ASSERT_TRUE(nl);
      int index = tun_->Index();
      ASSERT_EQ(errors::testing::Message(nl->SetMTU(index, 1100)), "ok");
      ASSERT_EQ(errors::testing::Message(nl->AddAddress(index, *netif::IPv4Prefix::Parse(address))), "ok");
      ASSERT_EQ(errors::testing::Message(nl->SetUp(index, true)), "ok");
      ASSERT_EQ(errors::testing::Message(nl->AddRoute(index, *netif::IPv4Prefix::Parse(peers), 0)), "ok");
    });
    if (!tun_) return;
    // Packets go out in batches: one waited-for read, then whatever else
    // the device holds, handed to the session at once.
    reader_ = std::thread([this] {
      platform::PreferShortTurns();
      constexpr std::size_t kRoom = 2048, kBatch = 64;
      std::vector<std::uint8_t> buf(kRoom * kBatch);
      std::vector<std::span<const std::uint8_t>> batch;
      for (;;) {
        batch.clear();
        auto n = tun_->Read(std::span(buf).first(kRoom));
        if (!n) {
          if (errors::Is(n.error(), netif::ErrShortBuffer())) continue;
          return;
        }
        batch.emplace_back(buf.data(), *n);
        while (batch.size() < kBatch) {
          const std::size_t used = static_cast<std::size_t>(batch.back().data() + batch.back().size() - buf.data());
          auto more = tun_->Read(std::span(buf).subspan(used, kRoom), false);
          if (!more || *more == 0) break;  // an error shows again on the next waiting read
          batch.emplace_back(buf.data() + used, *more);
        }
        std::shared_ptr<Session> s;
        {
          std::lock_guard lock(mu_);
          s = current_;
        }
        if (s) (void)s->SendBatch(batch);
      }
    });
  }

  // Listens at `address` ("ip:port") in the server namespace.
  void Listen(const std::string& address) {
    netif::testing::InNetns(ns_, [&] {
      auto l = quic::Listener::Listen(address, tls_, quic::QUICConfig());
      ASSERT_TRUE(l) << errors::testing::Message(l);
      listener_ = std::move(*l);
    });
    if (!listener_) return;
    stop_ = std::stop_source();
    acceptor_ = std::thread([this, token = stop_.get_token()] {
      // A loaded machine may take longer than the protocol's second to end
      // the control stream.
      const HandshakeOptions patient{.limit = std::chrono::seconds(20), .end_of_stream_check = std::chrono::seconds(10)};
      while (!token.stop_requested()) {
        auto conn = listener_->Accept(quic::Context{.stop = token});
        if (!conn) {
          if (errors::Is(conn.error(), quic::ErrListenerClosed) || token.stop_requested()) return;
          continue;
        }
        // The configuration of the moment the client arrived.
        SessionConfig cfg;
        {
          std::lock_guard lock(mu_);
          cfg = cfg_;
        }
        auto s = authenticate(quic::Context{.stop = token}, std::move(*conn), false, cfg, patient);
        if (!s) continue;
        std::shared_ptr<Session> session(std::move(*s));
        {
          std::lock_guard lock(mu_);
          ids_.push_back(session->ID());
          current_ = session;
        }
        std::lock_guard lock(mu_);
        pumps_.emplace_back([this, session, token] { Receive(session, token); });
      }
    });
  }

  std::string Address() const { return listener_ ? listener_->Address() : std::string(); }

  void SetPolicy(const Policy& policy) {
    std::lock_guard lock(mu_);
    cfg_.Policy = policy;
  }

  void Stop() {
    stop_.request_stop();
    if (listener_) listener_->Close();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mu_);
      pumps.swap(pumps_);
      for (auto& s : live_) (void)s->Close();
      current_.reset();
    }
    for (auto& t : pumps) t.join();
    listener_.reset();
  }

  std::vector<std::string> Sessions() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

  // The transport counters of the current session's connection (none
  // without one).
  std::optional<quic::TransportStats> Transport() const {
    std::lock_guard lock(mu_);
    if (!current_) return std::nullopt;
    return current_->connection().Stats();
  }

  SessionStats Stats() const {
    std::lock_guard lock(mu_);
    SessionStats sum = ended_;
    for (const auto& s : live_) {
      SessionStats st = s->Stats();
      sum.tx_packets += st.tx_packets;
      sum.rx_packets += st.rx_packets;
      sum.tx_bytes += st.tx_bytes;
      sum.rx_bytes += st.rx_bytes;
      sum.dropped += st.dropped;
    }
    return sum;
  }

 private:
  void Receive(std::shared_ptr<Session> session, std::stop_token token) {
    {
      std::lock_guard lock(mu_);
      live_.push_back(session);
    }
    platform::PreferShortTurns();
    // Every packet goes into the device from this thread, none from the
    // session's receiving thread: a write into the device runs the kernel's
    // work for the packet on the writing thread (for a TCP acknowledgement,
    // the sender's whole turn), and on the thread that seals and sends the
    // other way's bulk it held a download at the pace of that one thread.
    std::vector<std::uint8_t> buf(64 * 1024);
    std::vector<std::size_t> sizes;
    std::vector<std::span<const std::uint8_t>> batch;
    for (;;) {
      auto got = session->ReceiveBatch(buf, sizes, quic::Context{.stop = token});
      if (!got) {
        if (errors::Is(got.error(), quic::ErrShortBuffer)) continue;
        break;
      }
      batch.clear();
      std::size_t off = 0;
      for (std::size_t n : sizes) {
        // What the device would refuse is dropped here, so the rest go.
        const std::span<const std::uint8_t> packet(buf.data() + off, n);
        if (netif::Tun::Sendable(packet)) batch.push_back(packet);
        off += n;
      }
      (void)tun_->WriteBatch(batch);
    }
    (void)session->Close();
    std::lock_guard lock(mu_);
    if (current_ == session) current_.reset();
    SessionStats st = session->Stats();
    ended_.tx_packets += st.tx_packets;
    ended_.rx_packets += st.rx_packets;
    ended_.tx_bytes += st.tx_bytes;
    ended_.rx_bytes += st.rx_bytes;
    ended_.dropped += st.dropped;
    std::erase(live_, session);
  }

  std::string ns_;
  SessionConfig cfg_;
  quic::TlsConfig tls_;
  std::unique_ptr<netif::Tun> tun_;
  std::thread reader_;
  std::unique_ptr<quic::Listener> listener_;
  std::stop_source stop_;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::shared_ptr<Session> current_;
  std::vector<std::shared_ptr<Session>> live_;
  std::vector<std::thread> pumps_;
  std::vector<std::string> ids_;
  SessionStats ended_;
};

}  // namespace tarnvex::vpn::testing
