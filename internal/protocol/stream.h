// Byte streams that frames travel over: a QUIC stream, a socket, a pipe or a
// test double implements Stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/errors/errors.h"

namespace tarnvex::protocol {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte into `buf` (which is not empty) and returns how
  // many, or returns 0 at the end of the stream.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Writes some of `buf` and returns how many bytes were accepted.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> buf) = 0;
};

// The stream ended before the first byte of a read ("EOF").
const Error& ErrEOF();
// The stream ended after some but not all expected bytes ("unexpected EOF").
const Error& ErrUnexpectedEOF();
// A write accepted no bytes and reported no error ("short write").
const Error& ErrShortWrite();

// Fills `buf` completely or fails with ErrEOF / ErrUnexpectedEOF or the
// stream's own error.
Result<void> ReadFull(Stream& s, std::span<std::uint8_t> buf);
// Writes every byte of `buf`, looping over partial writes.
Result<void> WriteAll(Stream& s, std::span<const std::uint8_t> buf);

// A stream over a file descriptor (socket, pipe); it does not own the
// descriptor. Interrupted calls are retried; writing to a closed socket is
// an error, not a signal.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> buf) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tarnvex::protocol
