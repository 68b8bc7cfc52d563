/*
 * Moves one length-prefixed payload per call over a stream, with the same size limits applied in
 * both directions before any payload byte is transferred.
 */
#include "internal/protocol/frame.h"

namespace tarnvex::protocol {

Result<void> WriteFrame(Stream& s, std::span<const std::uint8_t> payload) {
  // Checked before the header goes out, so a refused payload leaves the stream's framing intact;
  // the bound also makes the 32-bit cast lossless.
  if (payload.empty() || payload.size() > kMaxFrame) {
    return errors::Fail(errors::Errorf("invalid protocol frame size {}", payload.size()));
  }
  auto n = static_cast<std::uint32_t>(payload.size());
  // The largest payload, 65536, is sent as 00 01 00 00.
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(n >> 24),
                                  static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  if (auto r = WriteAll(s, header); !r)
    return errors::Fail(errors::Wrap("write frame header", r.error()));
  if (auto r = WriteAll(s, payload); !r)
    return errors::Fail(errors::Wrap("write frame payload", r.error()));
  return {};
}

Result<std::vector<std::uint8_t>> ReadFrame(Stream& s) {
  std::uint8_t header[4];
  if (auto r = ReadFull(s, header); !r)
    return errors::Fail(errors::Wrap("read frame header", r.error()));
  std::uint32_t n = static_cast<std::uint32_t>(header[0]) << 24 |
                    static_cast<std::uint32_t>(header[1]) << 16 |
                    static_cast<std::uint32_t>(header[2]) << 8 | header[3];
  // Must precede the allocation: a header of ff ff ff ff would otherwise request almost 4 GiB.
  if (n == 0 || n > kMaxFrame)
    return errors::Fail(errors::Errorf("invalid protocol frame size {}", n));
  std::vector<std::uint8_t> payload(n);
  if (auto r = ReadFull(s, payload); !r)
    return errors::Fail(errors::Wrap("read frame payload", r.error()));
  return payload;
}

}  // namespace tarnvex::protocol
