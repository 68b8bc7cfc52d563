/*
 * Encodes and decodes the service manager's messages and passes them over a socket, one message
 * per send or receive. Numbers are little-endian, and strings and lists carry a 32-bit length or
 * count in front. There are no field tags, so Writer and Reader must handle the same fields in the
 * same order. Reader consumes its view from the front and returns nothing on short or invalid
 * input; it may have consumed part by then, so decoding should end there.
 */
#include "internal/scm/wire.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tarnvex::scm::wire {

Writer& Writer::U8(std::uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

Writer& Writer::U16(std::uint16_t v) {
  // Low byte first on any host: 0x1234 goes out as 34 12.
  for (int i = 0; i < 2; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return *this;
}

Writer& Writer::U32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return *this;
}

Writer& Writer::Str(std::string_view s) {
  // The length counts bytes and no terminator follows, so "stop" takes 4 + 4 bytes and embedded
  // NULs survive. Length is not limited here; Reader::Str refuses more than kMaxString.
  U32(static_cast<std::uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

Writer& Writer::Strs(const std::vector<std::string>& v) {
  U32(static_cast<std::uint32_t>(v.size()));
  for (const auto& s : v) Str(s);
  return *this;
}

Writer& Writer::Cfg(const Config& c) {
  // The order is the format: a field added or moved here needs the same change in Reader::Cfg. The
  // password travels too.
  U32(c.ServiceType).U32(c.StartType).U32(c.ErrorControl).Str(c.BinaryPathName);
  Str(c.LoadOrderGroup).U32(c.TagId).Strs(c.Dependencies).Str(c.ServiceStartName);
  Str(c.DisplayName).Str(c.Password).Str(c.Description).U32(c.SidType).Bool(c.DelayedAutoStart);
  return *this;
}

Writer& Writer::Stat(const Status& s) {
  // Eight 32-bit numbers, 32 bytes in all, read back by position in Reader::Stat.
  U32(s.service_type).U32(static_cast<std::uint32_t>(s.state)).U32(s.controls_accepted);
  U32(s.win32_exit_code).U32(s.service_specific_exit_code).U32(s.check_point);
  U32(s.wait_hint).U32(s.process_id);
  return *this;
}

std::optional<std::uint8_t> Reader::U8() {
  if (in_.empty()) return std::nullopt;
  auto v = static_cast<std::uint8_t>(in_[0]);
  in_.remove_prefix(1);
  return v;
}

std::optional<std::uint16_t> Reader::U16() {
  if (in_.size() < 2) return std::nullopt;
  std::uint16_t v = 0;
  for (int i = 0; i < 2; ++i)
    v |= static_cast<std::uint16_t>(static_cast<std::uint8_t>(in_[i])) << (8 * i);
  in_.remove_prefix(2);
  return v;
}

std::optional<std::uint32_t> Reader::U32() {
  if (in_.size() < 4) return std::nullopt;
  // Each byte is made unsigned before it is widened; a plain char of 0x80 or more could otherwise
  // be sign-extended and set the higher bits.
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(in_[i])) << (8 * i);
  in_.remove_prefix(4);
  return v;
}

std::optional<bool> Reader::Bool() {
  auto v = U8();
  // Only 0 and 1 are valid; another byte is refused rather than read as true.
  if (!v || *v > 1) return std::nullopt;
  return *v == 1;
}

std::optional<std::string> Reader::Str() {
  auto n = U32();
  // The claimed length is checked against the limit and the bytes left before anything is
  // allocated.
  if (!n || *n > kMaxString || *n > in_.size()) return std::nullopt;
  std::string s(in_.substr(0, *n));
  in_.remove_prefix(*n);
  return s;
}

std::optional<std::vector<std::string>> Reader::Strs() {
  auto n = U32();
  // Each string takes at least its 4-byte length.
  if (!n || *n > in_.size() / 4) return std::nullopt;
  std::vector<std::string> v;
  // The check above bounds this allocation by the message size: with 20 bytes left, at most 5
  // strings are reserved.
  v.reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto s = Str();
    if (!s) return std::nullopt;
    v.push_back(std::move(*s));
  }
  return v;
}

std::optional<Config> Reader::Cfg() {
  Config c;
  // Variables declared in one statement are initialized left to right, so these reads follow the
  // order on the wire.
  auto st = U32(), sty = U32(), ec = U32();
  auto bin = Str(), group = Str();
  auto tag = U32();
  auto deps = Strs();
  auto account = Str(), display = Str(), password = Str(), desc = Str();
  auto sid = U32();
  auto delayed = Bool();
  // One test for all fields is enough: reads after a failed one stay within the input, and their
  // values are dropped here.
  if (!st || !sty || !ec || !bin || !group || !tag || !deps || !account || !display || !password ||
      !desc || !sid || !delayed) {
    return std::nullopt;
  }
  c.ServiceType = *st;
  c.StartType = *sty;
  c.ErrorControl = *ec;
  c.BinaryPathName = std::move(*bin);
  c.LoadOrderGroup = std::move(*group);
  c.TagId = *tag;
  c.Dependencies = std::move(*deps);
  c.ServiceStartName = std::move(*account);
  c.DisplayName = std::move(*display);
  c.Password = std::move(*password);
  c.Description = std::move(*desc);
  c.SidType = *sid;
  c.DelayedAutoStart = *delayed;
  return c;
}

std::optional<Status> Reader::Stat() {
  std::uint32_t v[8];
  for (auto& x : v) {
    auto n = U32();
    if (!n) return std::nullopt;
    x = *n;
  }
  Status s;
  s.service_type = v[0];
  s.state = static_cast<State>(v[1]);
  s.controls_accepted = v[2];
  s.win32_exit_code = v[3];
  s.service_specific_exit_code = v[4];
  s.check_point = v[5];
  s.wait_hint = v[6];
  s.process_id = v[7];
  // A state outside 1 to 7 rejects the whole status, so callers get no State value beyond that
  // range.
  if (v[1] < 1 || v[1] > 7) return std::nullopt;
  return s;
}

Error Malformed() {
  return errors::New("service manager: malformed message");
}

Result<void> Send(int fd, std::string_view msg) {
  if (msg.size() > kMaxMessage)
    return errors::Fail(errors::New("service manager: message too large"));
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    // Any count is taken as the whole message, so the socket must keep message boundaries; a byte
    // stream could send only part.
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return errors::Fail(errors::Wrap("service manager: send", errors::FromErrno(errno)));
  }
}

Result<std::string> Receive(int fd) {
  std::string buf(kMaxMessage + 1, '\0');
  for (;;) {
    // With MSG_TRUNC a packet socket returns the message's full length even if it did not fit, so
    // an oversized message is refused below instead of being cut short.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Wrap("service manager: receive", errors::FromErrno(errno)));
    }
    if (static_cast<std::size_t>(n) > kMaxMessage) return errors::Fail(Malformed());
    // A length of 0, as when the peer has closed the connection, gives an empty string and no
    // error; callers have to handle it.
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

}  // namespace tarnvex::scm::wire
