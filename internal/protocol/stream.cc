/*
 * Turns the partial transfers of a Stream into whole ones and puts a Stream on a file descriptor.
 * ReadFull and WriteAll loop over the virtual calls, advancing by the count each returns, and a
 * count of 0 ends them with a sentinel error. FdStream retries interrupted calls itself, so the
 * loops do not see EINTR from it.
 */
#include "internal/protocol/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarnvex::protocol {

const Error& ErrEOF() {
  static const Error e = errors::New("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = errors::New("unexpected EOF");
  return e;
}

const Error& ErrShortWrite() {
  static const Error e = errors::New("short write");
  return e;
}

Result<void> ReadFull(Stream& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    std::size_t n = TV_TRY(s.Read(buf.subspan(got)));
    // With 8 bytes wanted, an end after 0 is EOF, after 3 unexpected EOF.
    if (n == 0) return errors::Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
    got += n;
  }
  return {};
}

Result<void> WriteAll(Stream& s, std::span<const std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    std::size_t n = TV_TRY(s.Write(buf.subspan(done)));
    if (n == 0) return errors::Fail(ErrShortWrite());
    done += n;
  }
  return {};
}

Result<std::size_t> FdStream::Read(std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errors::Fail(errors::FromErrno(errno));
  }
}

Result<std::size_t> FdStream::Write(std::span<const std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
    // send takes only sockets; a pipe fails with ENOTSOCK and is written here.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errors::Fail(errors::FromErrno(errno));
  }
}

}  // namespace tarnvex::protocol
