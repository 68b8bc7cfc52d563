/*
 * Carries packets between a session and a device, one thread for each direction, until either side
 * ends. Each loop blocks in its own calls and leaves one error in the shared Reports when it
 * stops. Pump waits for the first report, closes both ends so that the other loop's blocked call
 * returns, and waits for the second. The caller's stop and the deadline lead to the same closing,
 * and the result names whichever cause takes precedence.
 */
#include "internal/vpn/pump.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "internal/netif/tun.h"
#include "internal/protocol/stream.h"

namespace tarnvex::vpn {

namespace {

constexpr std::size_t kOutboundBuffer = 65535;
// Every datagram fits: a QUIC datagram frame carries at most this much.
constexpr std::size_t kInboundBuffer = 65535;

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
  // Needs at least one report, since front() of an empty vector is undefined; Pump calls it only
  // after WaitFor(2).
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

const Error& ErrShortWrite() {
  static const Error err = errors::New("short write");
  return err;
}

Result<void> Pump(const quic::Context& ctx, PacketSession& session, PacketDevice& device) {
  std::stop_source pump;
  // Runs at least twice in one Pump, from the stop callback and by direct call, so Close on both
  // must bear repetition.
  auto close_both = [&] {
    (void)device.Close();
    (void)session.Close();
  };
  // Declared outside the block, so it outlives the threads that report into it.
  Reports reports;
  {
    // The pump context: ended by the caller's stop, its deadline (below) or
    // the first report; ending it closes the device and then the session.
    std::stop_callback on_caller(ctx.stop, [&] { pump.request_stop(); });
    // Both callbacks come before the threads, so they are destroyed only after the threads have
    // been joined. A stop that was requested earlier fires on_caller in its constructor, and this
    // one then closes both ends at once.
    std::stop_callback on_pump(pump.get_token(), close_both);
    quic::Context pump_ctx{pump.get_token(), ctx.deadline};

    std::jthread outbound([&] {
      std::vector<std::uint8_t> buf(kOutboundBuffer);
      for (;;) {
        auto n = device.Read(buf);
        if (!n) return reports.Put(n.error());
        // An empty read is not an end: nothing is sent and the loop reads again.
        if (*n == 0) continue;
        auto sent = session.Send(std::span(buf.data(), *n));
        if (!sent) {
          if (errors::Is(sent.error(), netif::ErrOutsidePolicy())) continue;  // dropped and counted
          return reports.Put(sent.error());
        }
      }
    });
    std::jthread inbound([&] {
      std::vector<std::uint8_t> buf(kInboundBuffer);
      for (;;) {
        auto n = session.ReceiveInto(buf, pump_ctx);
        if (!n) return reports.Put(n.error());
        auto written = device.Write(std::span(buf.data(), *n));
        if (!written) return reports.Put(written.error());
        if (*written < *n) return reports.Put(ErrShortWrite());
      }
    });

    if (ctx.deadline == std::chrono::steady_clock::time_point::max()) {
      reports.WaitFor(1);
    } else if (!reports.WaitFor(1, ctx.deadline)) {
      pump.request_stop();
      reports.WaitFor(1);
    }
    // After a report that came without any stop, this is what ends pump_ctx for the receiving
    // loop.
    pump.request_stop();
    close_both();
    reports.WaitFor(2);
  }
  // The order matters: after a stop or a timeout the first report is often just the error caused
  // by closing, so the caller's stop is tested first, then the deadline, and only then the report.
  if (ctx.stop.stop_requested()) return errors::Fail(quic::ErrCanceled);
  if (std::chrono::steady_clock::now() >= ctx.deadline) return errors::Fail(quic::ErrTimeout);
  Error first = reports.First();
  if (CleanEnd(first)) return {};
  return errors::Fail(first);
}

}  // namespace tarnvex::vpn
