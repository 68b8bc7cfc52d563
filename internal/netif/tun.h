// The layer-3 adapter: a kernel TUN device (IPv4 packets, no packet header).
//
// Tun::Create makes a new device under the kernel name KernelName(long name)
// and gives it the long name as alias and, where the kernel allows, as
// alternative name. A device that already holds either name is never taken
// over, whoever owns it. Its queue holds 4096 packets for a reader that runs
// late. The device lives until Close, which removes it and with it its
// addresses and routes.
//
// One reader and any number of writers may use a Tun at once; Close may be
// called from any thread, wakes a waiting Read at once and waits for it.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netif/offload.h"

namespace tarnvex::netif {

// End of stream: every Read and Write after Close.
const Error& ErrEndOfStream();
// A Read buffer shorter than the packet (the packet is lost).
const Error& ErrShortBuffer();
// A Write of a packet the adapter refuses: under 20 or over 1100 bytes, or not
// IPv4. Nothing is sent.
const Error& ErrOutsidePolicy();
// Create of a name that an interface already has.
const Error& ErrAdapterExists();

class Tun {
 public:
  static constexpr std::size_t kMinPacket = 20;
  static constexpr std::size_t kMaxPacket = 1100;
  // Whether Write takes `packet`: IPv4, kMinPacket to kMaxPacket bytes.
  static bool Sendable(std::span<const std::uint8_t> packet) {
    return packet.size() >= kMinPacket && packet.size() <= kMaxPacket && (packet[0] >> 4) == 4;
  }

  // What the device's frames carry besides the packet.
  enum class Framing {
    // Nothing: one packet per frame.
    kPlain,
    // The 4-byte packet-information header (flags and protocol) that some
    // packet movers expect; for a Duplicate only, Read and Write here are
    // for the other forms.
    kPacketInfo,
    // The offload header (offload.h): the local stack hands the device TCP
    // in frames of up to eight packets and leaves checksums to it, which
    // saves it and the reader the work of a packet each time. Read cuts the
    // frames back into packets of the MTU with their checksums, so that its
    // callers see plain packets as with kPlain. Where the kernel will not
    // keep frames that short the stack cuts them itself, and where it
    // refuses the offloads the frames stay whole packets.
    kOffload,
  };
  static Result<std::unique_ptr<Tun>> Create(std::string_view long_name, Framing framing = Framing::kPlain);

  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;
  ~Tun();

  // The long name, the kernel name and the interface index.
  const std::string& Name() const { return name_; }
  const std::string& KernelName() const { return kernel_name_; }
  int Index() const { return index_; }

  // Waits for the next packet and copies it into `buf`. A packet longer than
  // `buf` is dropped and ErrShortBuffer returned; the next Read returns the
  // packet after it.
  Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // Wait false: the same, but 0 at once when no packet is waiting.
  Result<std::size_t> Read(std::span<std::uint8_t> buf, bool wait);
  // Waits until a packet is waiting on the device or left of a cut frame,
  // `other` (a descriptor of the caller's) shows one of its events, Close is
  // called or `timeout` passes (negative: no limit). Whether a packet is
  // waiting; other.revents tells the rest. After Close, ErrEndOfStream.
  Result<bool> Wait(pollfd& other, int timeout_ms);
  // Sends one IPv4 packet of 20 to 1100 bytes into the interface; never
  // blocks.
  Result<std::size_t> Write(std::span<const std::uint8_t> packet);
  // Sends `packets` in order as Write does, stopping at the first failure
  // (the packets before it are sent). An offloading device hands the stack
  // each run of segments of one TCP connection as one (FrameJoiner).
  Result<void> WriteBatch(std::span<const std::span<const std::uint8_t>> packets);
  // Removes the device. Runs once; every call returns the result of that run.
  Result<void> Close();
  // A new close-on-exec descriptor of the device, for a process that moves
  // the packets itself; the device stays until Close and every such
  // descriptor are closed. The caller owns it.
  Result<int> Duplicate();

 private:
  Tun(std::string name, std::string kernel_name, int index, int fd, int wake_fd, bool offload);

  const std::string name_;
  const std::string kernel_name_;
  const int index_;
  int fd_;
  int wake_fd_;  // eventfd made readable by Close, to end waiting reads

  // Counts the calls using fd_; Close waits for none to be left. A read and
  // a write never wait for each other: a write into the device runs the
  // receiving stack before it returns, and may take long.
  class Use;
  std::atomic<int> users_{0};
  std::atomic<bool> closed_{false};
  std::once_flag once_;
  std::optional<Error> close_err_;
  std::vector<std::uint8_t> overflow_;  // receives the tail of a packet too long for the caller's buffer
  // With kOffload: the last frame read, whole, and the packets left of it
  // (the reader's alone).
  const bool offload_;
  std::vector<std::uint8_t> frame_;
  FrameCutter cutter_;
};

}  // namespace tarnvex::netif
