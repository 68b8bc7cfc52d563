// The packet pipe between the engine and the process that owns the adapter:
// "\\.\pipe\trevlon-solvenor-vpn-<profile>-packets". A connection opens with
// two JSON lines, the engine's "authenticated" record answered by the
// owner's "device-ready" line, and then carries only frames, both ways:
// a 2-byte big-endian length L (20 <= L <= 1100) and one IPv4 packet.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/tunnel/pump.h"
#include "internal/windowsipc/pipe.h"

namespace tarnvex::vpn {

inline constexpr std::size_t kMinPacketIPC = 20;
inline constexpr std::size_t kMaxPacketIPC = 1100;
// The send buffer each end asks for on its packet connection (the kernel
// doubles it for its own bookkeeping): about a hundred and twenty
// full-size frames, so that the two ends of a bulk transfer take turns that
// often rather than every thirty frames, each turn a sleep and a wake-up.
inline constexpr std::size_t kPacketPipeSendBuffer = 64 * 1024;

// The packet pipe of a profile.
std::string windowsPacketSocket(std::string_view profile);

// "invalid packet IPC length".
const Error& ErrInvalidPacketIPCLength();

// The engine's opening line.
// The same line with the event "attempt-failed" (and empty session
// members) instead reports an attempt whose session could not be made: the
// engine's attempt number and the failure's text, which the manager shows
// in its status while it is not connected.
struct windowsAuthenticated {
  std::string PolicyDigest;  // hex SHA-256 of the network access; empty without one
  std::string Event;         // "authenticated" or "attempt-failed"
  std::string Profile;       // the session profile string
  std::string Curve;
  std::string SessionID;
  std::string EngineSID;
  std::int64_t Attempt = 0;  // "attempt-failed" only
  std::string Error;         // "attempt-failed" only, at most kAttemptErrorMax bytes

  static codec::FieldList Fields() {
    return {codec::Field<&windowsAuthenticated::PolicyDigest>("policy_digest").OmitEmpty(),
            codec::Field<&windowsAuthenticated::Event>("event"),
            codec::Field<&windowsAuthenticated::Profile>("profile"),
            codec::Field<&windowsAuthenticated::Curve>("curve"),
            codec::Field<&windowsAuthenticated::SessionID>("session_id"),
            codec::Field<&windowsAuthenticated::EngineSID>("engine_sid"),
            codec::Field<&windowsAuthenticated::Attempt>("attempt").OmitEmpty(),
            codec::Field<&windowsAuthenticated::Error>("error").OmitEmpty()};
  }
};
inline constexpr std::size_t kAttemptErrorMax = 512;
// An attempt's failure text as the engine sends it and the manager keeps it:
// each byte that is not UTF-8 replaced by U+FFFD (as the JSON line carries
// it), then cut at whole characters to at most kAttemptErrorMax bytes.
std::string attemptErrorText(std::string_view error);

// The owner's answer as the engine reads it.
struct windowsDeviceReady {
  std::string Event;   // "device-ready"
  std::string Device;  // the adapter's name

  static codec::FieldList Fields() {
    return {codec::Field<&windowsDeviceReady::Event>("event"), codec::Field<&windowsDeviceReady::Device>("device")};
  }
};

// The answer as the owner writes it: "device" first.
std::string deviceReadyLine(std::string_view device);

// The PacketDevice over a packet-pipe connection whose opening lines have
// been exchanged. One reader; any number of writers (a frame is never split).
class packetPipe : public PacketDevice {
 public:
  packetPipe(windowsipc::Conn conn, std::string name);
  ~packetPipe() override;

  // Ends the connection: a waiting Read and later calls fail. The socket is
  // released with the object, so no other thread ever sees it reused.
  Result<void> Close() override;
  std::string Name() const override { return name_; }
  // One frame. An end of the stream before a frame is netif::ErrEndOfStream;
  // inside one, protocol::ErrUnexpectedEOF. A length outside 20..1100 or
  // above buf.size() is ErrInvalidPacketIPCLength (the stream is out of step).
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // One frame, written whole; a packet outside 20..1100 bytes is refused
  // with ErrInvalidPacketIPCLength and nothing is written.
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override;
  // Whether a frame (or a length that is out of step) is already buffered.
  bool Ready() const override;
  // The packets' frames in order with one write; a packet outside 20..1100
  // bytes is refused as Write refuses it, after the frames before it went.
  Result<void> WriteBatch(std::span<const std::span<const std::uint8_t>> packets) override;
  // The frames the socket takes now, up to 8 KiB of them, when no other write
  // is under way and no frame is left in part; none of them is left in part.
  std::size_t WriteAtOnce(std::span<const std::span<const std::uint8_t>> packets) override;

  // Writes the frames of `packets`, in order, as far as the socket takes
  // them without waiting; how many packets entered the stream. The tail of a
  // frame the socket took only in part is kept and goes first on the next
  // write (WritePending sends it alone), so frames are never split between
  // writers. A packet outside 20..1100 bytes is refused as Write refuses it
  // once the frames before it went whole; nothing after it is written.
  Result<std::size_t> WriteNoWait(std::span<const std::span<const std::uint8_t>> packets);
  // Sends what is left of a frame without waiting; whether nothing is left.
  Result<bool> WritePending();

  windowsipc::Conn& conn() { return conn_; }

 private:
  windowsipc::Conn conn_;
  std::string name_;
  // The reader's buffer: bytes received beyond the last frame returned, at
  // [rpos_, rend_). Reads take whatever the socket holds, so a burst of
  // frames costs one system call.
  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  std::mutex writeMu_;
  // A batch's frames as pieces to write, each length beside its packet as
  // the caller holds it (no copy), under writeMu_.
  std::vector<std::array<std::uint8_t, 2>> heads_;
  std::vector<iovec> iov_;
  // Puts the frames of `packets` into heads_ and iov_ up to the first packet
  // whose length no frame can carry; how many were framed.
  std::size_t Frame(std::span<const std::span<const std::uint8_t>> packets);
  // The tail of a frame the socket took in part, under writeMu_.
  std::vector<char> pending_;
  std::size_t pendingPos_ = 0;
  Result<void> FlushPending();  // with writeMu_ held, waiting as Write does
  Result<bool> SendPendingNoWait();  // with writeMu_ held
  // With writeMu_ held: sends the frames put into iov_ by Frame as far as
  // the socket takes them; how many went, the tail of the last in pending_.
  Result<std::size_t> SendFramedNoWait();
};

// Engine side: writes `hello` and reads the owner's answer, accepting only
// "device-ready" ("network manager did not authorize packet device").
Result<std::unique_ptr<packetPipe>> openPacketPipe(windowsipc::Conn conn, const windowsAuthenticated& hello);

// Owner side: reads the engine's opening line strictly (at most 32768 bytes,
// unknown keys refused). The caller decides and answers with
// deviceReadyLine, or closes the connection without a reply.
Result<windowsAuthenticated> readAuthenticated(windowsipc::Conn& conn);

}  // namespace tarnvex::vpn
