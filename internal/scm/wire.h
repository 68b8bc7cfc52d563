// The messages between the client library, the daemon and the service
// run-time. Each message is one datagram of a SOCK_SEQPACKET Unix socket,
// at most kMaxMessage bytes: fixed-width little-endian numbers and
// length-prefixed strings, read back with bounds checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/scm/scm.h"

namespace tarnvex::scm::wire {

inline constexpr std::size_t kMaxMessage = 64 * 1024;
// Longest string field (a command line, a description, an event message).
inline constexpr std::size_t kMaxString = 32 * 1024;

// Requests of a client session.
enum class Op : std::uint8_t {
  kOpen = 1,
  kCreate = 2,
  kQueryConfig = 3,
  kChangeConfig = 4,
  kStart = 5,
  kControl = 6,
  kQueryStatus = 7,
  kDelete = 8,
  kClose = 9,
  kLookupAccount = 10,
  kLookupSid = 11,
  kReportEvent = 12,
};

// Messages on a service's control channel.
enum class Chan : std::uint8_t {
  kHello = 1,    // service -> manager: name
  kStatus = 2,   // service -> manager: Status
  kAck = 3,      // service -> manager: a control was handed to the handler
  kControl = 4,  // manager -> service: control number
  kWelcome = 5,  // manager -> service: the hello was accepted
};

class Writer {
 public:
  Writer& U8(std::uint8_t v);
  Writer& U16(std::uint16_t v);
  Writer& U32(std::uint32_t v);
  Writer& Bool(bool v) { return U8(v ? 1 : 0); }
  Writer& Str(std::string_view s);
  Writer& Strs(const std::vector<std::string>& v);
  Writer& Cfg(const Config& c);
  Writer& Stat(const Status& s);
  const std::string& Bytes() const { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  std::optional<std::uint8_t> U8();
  std::optional<std::uint16_t> U16();
  std::optional<std::uint32_t> U32();
  std::optional<bool> Bool();
  std::optional<std::string> Str();
  std::optional<std::vector<std::string>> Strs();
  std::optional<Config> Cfg();
  std::optional<Status> Stat();
  bool Done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

// `s` cut to at most kMaxString bytes.
inline std::string_view Truncated(std::string_view s) {
  return s.substr(0, kMaxString);
}

// The error of a malformed message.
Error Malformed();

// Sends one message on a SOCK_SEQPACKET socket (retrying on EINTR).
Result<void> Send(int fd, std::string_view msg);
// Receives one message; an empty result means the peer closed.
Result<std::string> Receive(int fd);

}  // namespace tarnvex::scm::wire
