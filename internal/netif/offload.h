// Frames of a TUN device that offers segmentation offload: each frame starts
// with the device's 10-byte header and may hold a TCP segment of up to 64 KiB
// that the local stack left for the device to cut into packets of the
// interface's MTU, and checksums the stack left for the device to finish.
// FrameCutter turns such a frame back into the packets it stands for.
#pragma once

#include <cstddef>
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

// The Internet checksum's ones'-complement sum of `bytes` added to `sum`,
// not folded.
std::uint32_t ChecksumAdd(std::uint32_t sum, std::span<const std::uint8_t> bytes);
// `sum` folded to 16 bits and complemented.
std::uint16_t ChecksumFinish(std::uint32_t sum);

}  // namespace tarnvex::netif
