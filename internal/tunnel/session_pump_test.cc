/*
 * Runs a pump between an in-memory device and the client end of a real session over loopback QUIC,
 * with the test holding the server end. Packets fed to the device come out of the server's
 * Receive, and packets the server sends end up in the device's written queue. The test then
 * shortens the session's lifetime and checks how the pump ends. The device's queues and closed
 * flag are shared by the pump and the test under one mutex.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/codec/encoding.h"
#include "internal/netif/tun.h"
#include "internal/securechannel/config.h"
#include "internal/tunnel/pump.h"
#include "internal/tunnel/selftest.h"
#include "internal/tunnel/session.h"

namespace tarnvex::vpn {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;

// A device fed by the test; it ends when closed.
class QueueDevice : public PacketDevice {
 public:
  void Feed(Packet p) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(p));
    // One condition variable serves both Read and WaitWritten, so waking a single waiter could
    // pick the wrong one.
    cv_.notify_all();
  }
  Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  std::string Name() const override { return "queue"; }
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    // Closing wins over queued packets: once closed, Read reports the end even if the queue still
    // holds some.
    if (closed_) return errors::Fail(netif::ErrEndOfStream());
    Packet p = std::move(in_.front());
    in_.pop_front();
    std::copy(p.begin(), p.end(), buf.begin());
    return p.size();
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu_);
    out_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return packet.size();
  }
  bool WaitWritten(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // The written packets stay queued, so after the first one this returns true at once.
    return cv_.wait_for(lock, d, [&] { return !out_.empty(); });
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> in_, out_;
  bool closed_ = false;
};

Packet IP(std::string_view src, std::string_view dst) {
  return IPv4Packet(*codec::IPAddr::Parse(src), *codec::IPAddr::Parse(dst), codec::AsBytes("ping"));
}

TEST(SessionPump, DropsRefusedPacketsAndEndsWithTheLifetime) {
  auto client_id = *identity::Generate("alice", "admin", "tarnvex-owner");
  auto server_id = *identity::Generate("gateway", "agent", "tarnvex-owner");
  vpn::Policy policy;
  policy.local = {*codec::IPPrefix::Parse("10.77.0.1/32")};
  policy.peer = {*codec::IPPrefix::Parse("192.168.50.0/24")};
  SessionConfig client{client_id.bundle, client_id.secrets, server_id.bundle, policy};
  SessionConfig server{server_id.bundle, server_id.secrets, client_id.bundle, reversed(policy)};
  auto tls = securechannel::VPNServerConfig({client_id.bundle}, server_id.bundle, server_id.secrets);
  ASSERT_TRUE(tls);
  auto listener = quic::Listener::Listen("127.0.0.1:0", *tls, quic::QUICConfig());
  ASSERT_TRUE(listener);
  Result<std::unique_ptr<Session>> srv = errors::Fail(errors::New("not run"));
  // A loaded machine may take more than the protocol's second to end the
  // control stream.
  const HandshakeOptions patient{.limit = 10s, .end_of_stream_check = 10s};
  std::thread accept(
      [&] { srv = Accept(quic::Context::WithTimeout(10s), **listener, server, patient); });
  auto cli = Dial(quic::Context::WithTimeout(10s), (*listener)->Address(), client, patient);
  // The accept thread writes srv, so it must be joined before srv is read.
  accept.join();
  ASSERT_TRUE(cli) << cli.error().Message();
  ASSERT_TRUE(srv) << srv.error().Message();

  QueueDevice device;
  Result<void> pumped;
  // The context has no deadline and is never cancelled here; the pump has to stop because the
  // session ends.
  std::thread pump([&] { pumped = Pump(quic::Context{}, **cli, device); });

  // Outbound: a packet from an address outside the policy is dropped and
  // counted; the pump goes on and carries the next one.
  device.Feed(IP("10.99.0.1", "192.168.50.7"));
  bool arrived = false;
  for (int i = 0; i < 20 && !arrived; ++i) {
    // Datagrams may be lost, so a fresh copy goes out each round: at most 20 waits of 250 ms, 5 s
    // in all.
    device.Feed(IP("10.77.0.1", "192.168.50.7"));
    arrived = static_cast<bool>((*srv)->Receive(quic::Context::WithTimeout(250ms)));
  }
  EXPECT_TRUE(arrived);
  EXPECT_GE((*cli)->Stats().dropped, 1u);
  // Inbound: the server's packet reaches the device.
  bool written = false;
  for (int i = 0; i < 20 && !written; ++i) {
    ASSERT_TRUE((*srv)->Send(IP("192.168.50.7", "10.77.0.1")));
    written = device.WaitWritten(250ms);
  }
  EXPECT_TRUE(written);

  (*cli)->limitLifetime(100ms);
  pump.join();
  ASSERT_FALSE(pumped);
  EXPECT_EQ(pumped.error().Message(), "a fresh hybrid handshake is required");
  // The test never closes the device itself, so this shows that the pump did.
  EXPECT_TRUE(device.Closed());
}

}  // namespace
}  // namespace tarnvex::vpn
