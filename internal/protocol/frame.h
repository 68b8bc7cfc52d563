// Frames: a 4-byte big-endian payload length N (1 <= N <= 65536) followed by
// N bytes, the record's canonical CBOR encoding.
//
//   TV_CHECK(protocol::Write(stream, hello));      // codec::Marshal + frame
//   Hello reply;
//   TV_CHECK(protocol::Read(stream, reply));       // frame + codec::Unmarshal
//
// Neither call keeps state; callers writing from several tasks serialise the
// calls themselves. After any failure the stream's framing is lost.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/protocol/stream.h"

namespace tarnvex::protocol {

inline constexpr std::size_t kMaxFrame = 65536;

// Writes the header, then the payload: "write frame header: <cause>",
// "write frame payload: <cause>". A payload outside 1..65536 bytes is
// "invalid protocol frame size N" and nothing is written.
Result<void> WriteFrame(Stream& s, std::span<const std::uint8_t> payload);
// Reads one frame's payload: "read frame header: <cause>", "invalid
// protocol frame size N" (nothing more is read), "read frame payload: <cause>".
Result<std::vector<std::uint8_t>> ReadFrame(Stream& s);

// Sends one record; the encoder's errors are returned unchanged.
template <class T>
Result<void> Write(Stream& s, const T& record) {
  std::vector<std::uint8_t> payload = TV_TRY(codec::Marshal(record));
  return WriteFrame(s, payload);
}

// Receives one record with the strict decoder; its errors are returned
// unchanged. On failure `record`'s content is unspecified.
template <class T>
Result<void> Read(Stream& s, T& record) {
  std::vector<std::uint8_t> payload = TV_TRY(ReadFrame(s));
  return codec::Unmarshal(payload, record);
}

}  // namespace tarnvex::protocol
