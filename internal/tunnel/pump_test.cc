/*
 * Runs Pump between in-memory doubles and checks what was moved, which result came back and that
 * both sides were closed. Each double is built on blocking queues that the test fills or ends
 * while the pump's two tasks read from them. Closing a double ends the queue its reader waits on;
 * Pump needs that, because it collects a report from both tasks before it returns. The last test
 * swaps the device for a packetPipe over a socket pair, so that framing errors pass through the
 * pump too.
 */
#include "internal/tunnel/pump.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/netif/tun.h"
#include "internal/protocol/stream.h"
#include "internal/tunnel/packet_pipe.h"

namespace tarnvex::vpn {
namespace {

using Packet = std::vector<std::uint8_t>;

// A blocking queue of packets that ends with an error.
class Channel {
 public:
  void Push(Packet p) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(p));
    cv_.notify_all();
  }
  // The first error stays. A test can end `incoming` with protocol::ErrEOF, and the "session
  // closed" that Close adds later does not replace it.
  void End(Error err) {
    std::lock_guard lock(mu_);
    if (!end_) end_ = std::move(err);
    cv_.notify_all();
  }
  Result<Packet> Pop(std::stop_token stop = {}) {
    // Registered before `mu_` is taken: with a stop already requested, the callback runs right
    // here on this thread and would deadlock on a held mutex. The callback locks so that its
    // notification cannot fall between the waiter's check and its sleep. On return `lock` is
    // released first, so a callback still running can finish before `wake` is destroyed.
    std::stop_callback wake(stop, [&] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || end_ || stop.stop_requested(); });
    // Queued packets come out before the end or a stop is reported, so a test may push a packet
    // and end the channel straight away.
    if (!q_.empty()) {
      Packet p = std::move(q_.front());
      q_.pop_front();
      return p;
    }
    if (end_) return errors::Fail(*end_);
    return errors::Fail(quic::ErrCanceled);
  }
 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> q_;
  std::optional<Error> end_;
};

// A session whose datagrams are two channels. A packet whose first byte is
// 0x99 is outside the policy.
class FakeSession : public PacketSession {
 public:
  Result<void> Send(std::span<const std::uint8_t> packet) override {
    // Checked ahead of `send_error` and wrapped, so SendBatch has to find the refusal with
    // errors::Is and go on with the next packet.
    if (!packet.empty() && packet[0] == 0x99) {
      ++dropped;
      return errors::Fail(errors::Wrap("send", netif::ErrOutsidePolicy()));
    }
    if (send_error) return errors::Fail(*send_error);
    sent.Push(Packet(packet.begin(), packet.end()));
    return {};
  }
  Result<Packet> Receive(const quic::Context& ctx) override { return incoming.Pop(ctx.stop); }
  // Ends `incoming`, which wakes a blocked Receive with an error. Packets already in `sent` can
  // still be popped.
  Result<void> Close() override {
    ++closes;
    incoming.End(errors::New("session closed"));
    return {};
  }
  Channel sent, incoming;
  std::atomic<int> dropped{0}, closes{0};
  std::optional<Error> send_error;
};

class FakeDevice : public PacketDevice {
 public:
  Result<void> Close() override {
    ++closes;
    reads.End(netif::ErrEndOfStream());
    return {};
  }
  std::string Name() const override { return "fake"; }
  // Pops without a stop token, so a blocked Read returns on a push or on Close, not on the pump's
  // stop. The copy needs `buf` to hold the whole packet; Pump offers 65535 bytes for each read.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    Packet p = TV_TRY(reads.Pop());
    std::copy(p.begin(), p.end(), buf.begin());
    return p.size();
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    written.Push(Packet(packet.begin(), packet.end()));
    // The packet is recorded whole either way; with `short_writes` a 40-byte packet is reported as
    // 39, which WriteBatch turns into ErrShortWrite.
    return short_writes ? packet.size() - 1 : packet.size();
  }
  Channel reads, written;
  std::atomic<int> closes{0};
  bool short_writes = false;
};

// `len` must be at least 1, since the first byte is written.
Packet P(std::uint8_t first, std::size_t len = 40) {
  Packet p(len, 0x00);
  p[0] = first;
  return p;
}

// FakeDevice keeps the default Ready, which says no, so each batch ends after one Read. The empty
// packet leaves its batch empty and nothing is sent for it.
TEST(Pump, MovesPacketsAndDropsPolicyRefusals) {
  FakeSession session;
  FakeDevice device;
  device.reads.Push(P(0x45));
  device.reads.Push(P(0x99));  // refused by the policy: dropped, not fatal
  device.reads.Push(Packet{});  // an empty read is skipped
  device.reads.Push(P(0x46));
  session.incoming.Push(P(0x47, 1100));

  std::jthread ender([&] {
    // The device ends once both directions carried their packets.
    auto a = session.sent.Pop();
    // The second packet to arrive is 0x46: neither the refused 0x99 nor the empty read got as far
    // as `sent`.
    auto b = session.sent.Pop();
    auto c = device.written.Pop();
    EXPECT_EQ(a.value_or(Packet{})[0], 0x45);
    EXPECT_EQ(b.value_or(Packet{})[0], 0x46);
    EXPECT_EQ(c.value_or(Packet{}).size(), 1100u);
    // A clean end, so Pump returns no error. Its close then wakes the inbound task, whose "session
    // closed" comes second and is not looked at.
    device.reads.End(netif::ErrEndOfStream());
  });
  auto r = Pump({}, session, device);
  ender.join();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(session.dropped, 1);
  // At least one, not exactly one: Pump closes both sides from its stop callback and once more
  // directly.
  EXPECT_GE(session.closes, 1);
  EXPECT_GE(device.closes, 1);
}

// In each case one side fails by itself, and that first report decides the result. The error the
// other task gets from being closed must not show up in its place.
TEST(Pump, Results) {
  struct Case {
    std::string name;
    std::function<void(FakeSession&, FakeDevice&)> act;
    std::string want;  // "" for no error
  } cases[] = {
      {"session ends cleanly", [](FakeSession& s, FakeDevice&) { s.incoming.End(protocol::ErrEOF()); }, ""},
      {"lifetime reached",
       [](FakeSession& s, FakeDevice&) { s.incoming.End(errors::New("a fresh hybrid handshake is required")); },
       "a fresh hybrid handshake is required"},
      {"broken frame", [](FakeSession&, FakeDevice& d) { d.reads.End(protocol::ErrUnexpectedEOF()); },
       "unexpected EOF"},
      {"send fails",
       [](FakeSession& s, FakeDevice& d) {
         s.send_error = errors::New("datagram too large");
         d.reads.Push(P(0x45));
       },
       "datagram too large"},
      {"short write",
       [](FakeSession& s, FakeDevice& d) {
         d.short_writes = true;
         s.incoming.Push(P(0x45));
       },
       "short write"},
  };
  for (auto& c : cases) {
    FakeSession session;
    FakeDevice device;
    c.act(session, device);
    auto r = Pump({}, session, device);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.name;
    EXPECT_GE(session.closes, 1) << c.name;
    EXPECT_GE(device.closes, 1) << c.name;
  }
}

// The state of the context outranks the first report. After a stop the device is closed first and
// may report a clean end of stream, which alone would make the result a success.
TEST(Pump, CallerContextDecides) {
  {
    FakeSession session;
    FakeDevice device;
    std::stop_source stop;
    std::jthread canceller([&] {
      // Once the pump runs, the device fails and the caller cancels.
      session.incoming.Push(P(0x45));
      (void)device.written.Pop();
      // The packet popped from `written` shows that the inbound task is already moving data when
      // the stop comes.
      stop.request_stop();
    });
    auto r = Pump(quic::Context{stop.get_token()}, session, device);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), quic::ErrCanceled)) << r.error().Message();
    EXPECT_GE(device.closes, 1);
  }
  {
    FakeSession session;
    FakeDevice device;
    // Nothing is queued and FakeSession ignores the deadline, so Pump's own timed wait must notice
    // that the 20 ms are over and close both sides.
    auto r = Pump(quic::Context::WithTimeout(std::chrono::milliseconds(20)), session, device);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), quic::ErrTimeout)) << r.error().Message();
    EXPECT_GE(session.closes, 1);
  }
}

TEST(Pump, OverThePacketPipe) {
  struct Case {
    std::string name;
    // A frame is a two-byte length, high byte first, and then the packet. 0x0030 announces 48
    // bytes of which 3 follow; 0x044d announces 1101, and all of them follow, so the length itself
    // is what gets refused.
    std::string tail;  // what the owner sends after one good frame, before closing
    std::string want;
  } cases[] = {
      {"closed between frames", "", ""},
      {"closed inside a frame", std::string("\x00\x30", 2) + "abc", "unexpected EOF"},
      {"frame too long", std::string("\x04\x4d", 2) + std::string(1101, 'x'), "invalid packet IPC length"},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    windowsipc::Conn owner{platform::UniqueFd(fds[1])};
    packetPipe device(windowsipc::Conn{platform::UniqueFd(fds[0])}, "Solvenor-p1");
    FakeSession session;
    // Length 0x0014 is 20, matching the 20 bytes after it. The explicit size 2 keeps the leading
    // zero byte, which would otherwise end the string.
    std::string frame = std::string("\x00\x14", 2) + std::string(20, 'E');
    ASSERT_TRUE(owner.Write(frame + c.tail));
    // Closes once the good frame has reached the session, so every case first proves that a packet
    // gets through and then ends on its tail.
    std::jthread closer([&] {
      (void)session.sent.Pop();
      owner.Close();
    });
    auto r = Pump({}, session, device);
    closer.join();
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarnvex::vpn
