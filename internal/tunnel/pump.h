// The packet pump: moves IPv4 packets between a packet device (the adapter,
// or the packet pipe to the process that owns it) and a VPN session, one
// task per direction, until either side ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/quic/transport.h"

namespace tarnvex::vpn {

// Anything that reads and writes whole IPv4 packets, one per call. The end
// of the stream is netif::ErrEndOfStream.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Ends the device and wakes a waiting Read; may be called more than once
  // and from another thread.
  virtual Result<void> Close() = 0;
  virtual std::string Name() const = 0;
  // One packet into the start of `buf`.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // One packet; returns how many bytes were taken.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> packet) = 0;
  // Whether a Read would return at once (a packet or a failure is already
  // at hand). Devices that cannot tell say no.
  virtual bool Ready() const { return false; }
  // Writes from the first of `packets` those the device takes at once, each
  // whole; how many. It may be called from another thread than the writer's,
  // but never while Write or WriteBatch runs. Devices that cannot write
  // without waiting take none, and so does one that failed (the next Write
  // reports why).
  virtual std::size_t WriteAtOnce(std::span<const std::span<const std::uint8_t>>) { return 0; }
  // Writes `packets` in order, each whole, stopping at the first failure
  // (the packets before it are written). Devices that can hand several
  // packets over at once override it.
  virtual Result<void> WriteBatch(std::span<const std::span<const std::uint8_t>> packets);
};

// Takes from the first of a run of packets as many as it can at once; how
// many.
using PacketSink = std::function<std::size_t(std::span<const std::span<const std::uint8_t>>)>;

// What the pump needs of a session: Send and Receive may run at once, Close
// from any thread and more than once. A policy refusal of Send wraps
// netif::ErrOutsidePolicy; a clean end is protocol::ErrEOF or
// netif::ErrEndOfStream.
class PacketSession {
 public:
  virtual ~PacketSession() = default;
  virtual Result<void> Send(std::span<const std::uint8_t> packet) = 0;
  virtual Result<std::vector<std::uint8_t>> Receive(const quic::Context& ctx) = 0;
  // One packet into `buf`, returning its size. The pump receives this way;
  // sessions that can fill a caller's buffer without allocating override it.
  virtual Result<std::size_t> ReceiveInto(std::span<std::uint8_t> buf, const quic::Context& ctx);
  // Sends `packets` in order as Send does; the ones the policy refuses are
  // dropped (and counted) and the rest still go. Stops at the first other
  // failure.
  virtual Result<void> SendBatch(std::span<const std::span<const std::uint8_t>> packets);
  // Waits for the next packet as ReceiveInto does and takes with it those
  // already received that fit into the rest of `buf`, back to back; their
  // sizes go to `sizes` (cleared first).
  virtual Result<void> ReceiveBatch(std::span<std::uint8_t> buf, std::vector<std::size_t>& sizes,
                                    const quic::Context& ctx);
  virtual Result<void> Close() = 0;
  // While a receive waits with nothing at hand, a small packet may go to
  // `sink` from another thread instead (see Session::SetReceiveSink); sessions
  // that cannot do that ignore it. An empty sink ends it.
  virtual void SetReceiveSink(PacketSink) {}
};

class Session;

// "short write": a device took fewer bytes than the packet.
const Error& ErrShortWrite();

// Moves packets until the device or the session ends or fails, a send fails
// for another reason than the policy, or `ctx` ends; then closes both. An
// outbound packet the policy refuses is dropped (the session counts it) and
// the pump goes on. Result: the context's error (quic::ErrCanceled or
// quic::ErrTimeout) once `ctx` has ended; nothing for a clean end of either
// side; otherwise the first failure.
Result<void> Pump(const quic::Context& ctx, PacketSession& session, PacketDevice& device);
// The same over a VPN session.
Result<void> Pump(const quic::Context& ctx, Session& session, PacketDevice& device);

}  // namespace tarnvex::vpn
