#include "internal/tunnel/pump.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "internal/netif/tun.h"
#include "internal/platform/thread.h"
#include "internal/protocol/stream.h"

namespace tarnvex::vpn {

namespace {

// Room for one packet of any size a device may return.
constexpr std::size_t kMaxPacket = 65535;
// A batch: the packets at hand are moved together, up to this many.
constexpr std::size_t kBatchPackets = 64;
constexpr std::size_t kOutboundBuffer = 4 * kMaxPacket;
// Every datagram fits: a QUIC datagram frame carries at most kMaxPacket.
constexpr std::size_t kInboundBuffer = 4 * kMaxPacket;

// The two tasks' reports; room for both, so that neither ever waits.
class Reports {
 public:
  void Put(Error err) {
    {
      std::lock_guard lock(mu_);
      errs_.push_back(std::move(err));
    }
    cv_.notify_all();
  }
  // Waits for report number `n` (1 or 2) until `deadline`; false when it
  // passed first.
  bool WaitFor(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return errs_.size() >= n; });
  }
  void WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return errs_.size() >= n; });
  }
  Error First() {
    std::lock_guard lock(mu_);
    return errs_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Error> errs_;
};

bool CleanEnd(const Error& err) {
  return errors::Is(err, netif::ErrEndOfStream()) || errors::Is(err, protocol::ErrEOF());
}

}  // namespace

Result<std::size_t> PacketSession::ReceiveInto(std::span<std::uint8_t> buf,
                                               const quic::Context& ctx) {
  auto packet = TV_TRY(Receive(ctx));
  if (packet.size() > buf.size()) {
    return errors::Fail(
        errors::Wrap(fmt::format("packet of {} bytes, buffer of {}", packet.size(), buf.size()),
                     quic::ErrShortBuffer));
  }
  std::copy(packet.begin(), packet.end(), buf.begin());
  return packet.size();
}

Result<void> PacketSession::SendBatch(std::span<const std::span<const std::uint8_t>> packets) {
  for (const auto& packet : packets) {
    auto sent = Send(packet);
    if (!sent && !errors::Is(sent.error(), netif::ErrOutsidePolicy())) return errors::Fail(sent.error());
  }
  return {};
}

Result<void> PacketSession::ReceiveBatch(std::span<std::uint8_t> buf, std::vector<std::size_t>& sizes,
                                         const quic::Context& ctx) {
  sizes.clear();
  sizes.push_back(TV_TRY(ReceiveInto(buf, ctx)));
  return {};
}

Result<void> PacketDevice::WriteBatch(std::span<const std::span<const std::uint8_t>> packets) {
  for (const auto& packet : packets) {
    const std::size_t written = TV_TRY(Write(packet));
    if (written < packet.size()) return errors::Fail(ErrShortWrite());
  }
  return {};
}

const Error& ErrShortWrite() {
  static const Error err = errors::New("short write");
  return err;
}

Result<void> Pump(const quic::Context& ctx, PacketSession& session, PacketDevice& device) {
  std::stop_source pump;
  auto close_both = [&] {
    (void)device.Close();
    (void)session.Close();
  };
  Reports reports;
  {
    // The pump context: ended by the caller's stop, its deadline (below) or
    // the first report; ending it closes the device and then the session.
    std::stop_callback on_caller(ctx.stop, [&] { pump.request_stop(); });
    std::stop_callback on_pump(pump.get_token(), close_both);
    quic::Context pump_ctx{pump.get_token(), ctx.deadline};

    // Each direction moves what is at hand in one batch: the packets the
    // device already holds go to the session with one hand-over, and the
    // datagrams already received go to the device together.
    std::jthread outbound([&] {
      platform::PreferShortTurns();
      std::vector<std::uint8_t> buf(kOutboundBuffer);
      std::vector<std::span<const std::uint8_t>> batch;
      batch.reserve(kBatchPackets);
      for (;;) {
        batch.clear();
        std::size_t used = 0;
        std::optional<Error> failed;
        do {
          auto n = device.Read(std::span(buf).subspan(used, kMaxPacket));
          if (!n) {
            failed = n.error();
            break;
          }
          if (*n == 0) continue;
          batch.emplace_back(buf.data() + used, *n);
          used += *n;
        } while (batch.size() < kBatchPackets && buf.size() - used >= kMaxPacket && device.Ready());
        if (!batch.empty()) {
          // Refused packets are dropped and counted by the session.
          if (auto sent = session.SendBatch(batch); !sent) return reports.Put(sent.error());
        }
        if (failed) return reports.Put(*failed);
      }
    });
    // The small packets that arrive while the inbound task waits with
    // nothing queued are written by the session's receiving thread, which
    // spares a wake-up of this task on their way (their order is kept: the
    // task writes nothing meanwhile).
    session.SetReceiveSink([&device](std::span<const std::span<const std::uint8_t>> packets) {
      return device.WriteAtOnce(packets);
    });
    std::jthread inbound([&] {
      platform::PreferShortTurns();
      std::vector<std::uint8_t> buf(kInboundBuffer);
      std::vector<std::size_t> sizes;
      std::vector<std::span<const std::uint8_t>> batch;
      for (;;) {
        if (auto got = session.ReceiveBatch(buf, sizes, pump_ctx); !got) return reports.Put(got.error());
        batch.clear();
        std::size_t off = 0;
        for (std::size_t n : sizes) {
          batch.emplace_back(buf.data() + off, n);
          off += n;
        }
        if (auto written = device.WriteBatch(batch); !written) return reports.Put(written.error());
      }
    });

    if (ctx.deadline == std::chrono::steady_clock::time_point::max()) {
      reports.WaitFor(1);
    } else if (!reports.WaitFor(1, ctx.deadline)) {
      pump.request_stop();
      reports.WaitFor(1);
    }
    pump.request_stop();
    close_both();
    reports.WaitFor(2);
    session.SetReceiveSink(nullptr);
  }
  if (ctx.stop.stop_requested()) return errors::Fail(quic::ErrCanceled);
  if (std::chrono::steady_clock::now() >= ctx.deadline) return errors::Fail(quic::ErrTimeout);
  Error first = reports.First();
  if (CleanEnd(first)) return {};
  return errors::Fail(first);
}

}  // namespace tarnvex::vpn
