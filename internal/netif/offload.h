// Frames of a TUN device that offers segmentation offload: each frame starts
// with the device's 10-byte header and may hold a TCP segment of up to 64 KiB
// that the local stack left for the device to cut into packets of the
// interface's MTU, and checksums the stack left for the device to finish.
// FrameCutter turns such a frame back into the packets it stands for.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <span>

namespace tarnvex::netif {

// The header before every frame of an offloading device (native byte order,
// which the device uses on this platform).
struct OffloadHeader {
  static constexpr std::size_t kSize = 10;
  static constexpr std::uint8_t kNeedsChecksum = 1;  // flags: finish the checksum at csum_start
  static constexpr std::uint8_t kGsoNone = 0;        // gso_type values
  static constexpr std::uint8_t kGsoTcpV4 = 1;

  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
static_assert(sizeof(OffloadHeader) == OffloadHeader::kSize, "the header is read as it lies in the frame");

// The packets of one frame, one at a time. A frame the cutter cannot read
// (short, not IPv4, a segmentation it was not offered, offsets outside the
// packet) yields no packet: the device never makes one, and whatever it
// would stand for is dropped like a packet lost on the way.
class FrameCutter {
 public:
  // Starts on `frame` (header included), which must stay unchanged until the
  // last packet is taken.
  void Load(std::span<const std::uint8_t> frame);
  // Whether a packet is left.
  bool Pending() const { return left_ > 0; }
  // Copies the next packet into `buf` and returns its length; 0 when none is
  // left. A packet longer than `buf` is skipped and SIZE_MAX returned.
  std::size_t Next(std::span<std::uint8_t> buf);

 private:
  std::span<const std::uint8_t> packet_;  // the frame after its header
  std::size_t headers_ = 0;               // IPv4 and TCP headers of a cut frame
  std::size_t mss_ = 0;                   // payload bytes per packet of a cut frame
  std::size_t offset_ = 0;                // payload bytes taken so far
  std::size_t index_ = 0;                 // packets taken so far
  std::size_t left_ = 0;                  // packets left
  OffloadHeader header_;
};

// Runs of TCP segments of one connection, each taking up where the one
// before left off, joined into one frame for an offloading device: the
// stack takes the run as one segment and acknowledges it once, as it does
// with what a network card joins on receipt. Only segments whose checksums
// hold are joined, of equal headers but for the sequence number (and for an
// identifier one up each where the sender did not set don't-fragment), each
// carrying payload and no flag but ACK (PSH on the last of a run); anything
// else goes as a frame of its own, the packet as it is behind a header that
// asks for nothing.
class FrameJoiner {
 public:
  // Packets and bytes in one frame at most.
  static constexpr std::size_t kMaxPackets = 64;
  static constexpr std::size_t kMaxFrame = 65535;

  // Starts a frame with the first of `packets` and joins as many of those
  // after it as belong to it; returns how many packets the frame holds (one
  // at least when `packets` is not empty). The packets must stay unchanged
  // while the frame is used.
  std::size_t Join(std::span<const std::span<const std::uint8_t>> packets);
  // The frame's offload header.
  const OffloadHeader& Header() const { return header_; }
  // The frame after its header, in pieces: the joined headers, then each
  // packet's payload; or the lone packet itself.
  std::span<const std::span<const std::uint8_t>> Pieces() const { return pieces_; }

 private:
  OffloadHeader header_;
  std::array<std::uint8_t, 80> head_{};  // IPv4 and TCP headers of a joined frame
  std::array<std::span<const std::uint8_t>, kMaxPackets + 1> pieces_buf_;
  std::span<const std::span<const std::uint8_t>> pieces_;
};

// The Internet checksum's ones'-complement sum of `bytes` added to `sum`,
// not folded.
std::uint32_t ChecksumAdd(std::uint32_t sum, std::span<const std::uint8_t> bytes);
// `sum` folded to 16 bits and complemented.
std::uint16_t ChecksumFinish(std::uint32_t sum);

}  // namespace tarnvex::netif
