/*
 * Carries network packets over a local stream connection, each as a two-byte length followed by
 * the packet. Before any packet flows, one side sends its hello as a JSON line and waits for a
 * device-ready line, whose device name becomes the name of the pipe. The other side reads that
 * hello and can answer with the line built here. Writers share a mutex, while reading takes no
 * lock and so needs a single reader at a time.
 */
#include "internal/vpn/packet_pipe.h"

#include <sys/socket.h>

#include <cstring>

#include "internal/codec/json.h"
#include "internal/netif/tun.h"
#include "internal/protocol/stream.h"
#include "internal/windowsipc/message.h"

namespace tarnvex::vpn {

std::string windowsPacketSocket(std::string_view profile) {
  return std::string(windowsipc::kPipePrefix) + "solvenor-vpn-" + std::string(profile) + "-packets";
}

const Error& ErrInvalidPacketIPCLength() {
  static const Error err = errors::New("invalid packet IPC length");
  return err;
}

// Builds the answer that openPacketPipe waits for; the event text must match the one compared
// there.
std::string deviceReadyLine(std::string_view device) {
  codec::JSONWriter w;
  w.BeginObject();
  w.Key("device");
  w.String(device);
  w.Key("event");
  w.String("device-ready");
  w.EndObject();
  return *std::move(w).Finish();
}

packetPipe::packetPipe(windowsipc::Conn conn, std::string name) : conn_(std::move(conn)), name_(std::move(name)) {}

packetPipe::~packetPipe() = default;

Result<void> packetPipe::Close() {
  // shutdown wakes a reader blocked on the socket; the descriptor itself
  // stays until the object goes, so a racing call never meets a reused one.
  if (conn_.Valid()) ::shutdown(conn_.Fd(), SHUT_RDWR);
  return {};
}

// Loops because a stream read may return fewer bytes than asked for. False means the stream ended
// before the first byte; an end after that is an error, for example when only one of the two
// prefix bytes arrives.
Result<bool> packetPipe::ReadFull(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = conn_.Read(std::span(reinterpret_cast<char*>(buf.data()) + got, buf.size() - got));
    if (!n) {
      if (!errors::Is(n.error(), windowsipc::ErrEOF())) return errors::Fail(n.error());
      if (got == 0) return false;
      return errors::Fail(protocol::ErrUnexpectedEOF());
    }
    got += *n;
  }
  return true;
}

Result<std::size_t> packetPipe::Read(std::span<std::uint8_t> buf) {
  std::uint8_t prefix[2];
  if (!TV_TRY(ReadFull(prefix))) return errors::Fail(netif::ErrEndOfStream());
  // The high byte comes first: 0x05 0xDC gives 5 * 256 + 220 = 1500.
  std::size_t len = (std::size_t{prefix[0]} << 8) | prefix[1];
  // The length is checked before the body is read. After this error the body is still in the
  // stream, and a further Read would take packet bytes for a length, so the pipe cannot be
  // resumed.
  if (len < kMinPacketIPC || len > kMaxPacketIPC || len > buf.size())
    return errors::Fail(ErrInvalidPacketIPCLength());
  if (!TV_TRY(ReadFull(buf.first(len)))) return errors::Fail(netif::ErrEndOfStream());
  return len;
}

Result<std::size_t> packetPipe::Write(std::span<const std::uint8_t> packet) {
  // This check also bounds the copy into the fixed frame buffer below.
  if (packet.size() < kMinPacketIPC || packet.size() > kMaxPacketIPC)
    return errors::Fail(ErrInvalidPacketIPCLength());
  char frame[kMaxPacketIPC + 2];
  frame[0] = static_cast<char>(packet.size() >> 8);
  frame[1] = static_cast<char>(packet.size() & 0xff);
  std::memcpy(frame + 2, packet.data(), packet.size());
  // Prefix and packet go out in one write under the lock, so frames of concurrent writers do not
  // mix. The count returned leaves out the prefix.
  std::lock_guard lock(writeMu_);
  TV_CHECK(conn_.Write(std::string_view(frame, packet.size() + 2)));
  return packet.size();
}

// Takes over the connection: on success it moves into the pipe, on failure it goes away with this
// call.
Result<std::unique_ptr<packetPipe>> openPacketPipe(windowsipc::Conn conn, const windowsAuthenticated& hello) {
  std::string line = TV_TRY(codec::EncodeJSON(hello));
  TV_CHECK(windowsipc::writeMessageLine(conn, line));
  windowsDeviceReady ready;
  TV_CHECK(windowsipc::windowsMessage(conn, ready));
  if (ready.Event != "device-ready")
    return errors::Fail(errors::New("network manager did not authorize packet device"));
  return std::make_unique<packetPipe>(std::move(conn), std::move(ready.Device));
}

// Borrows the connection, so the caller can still answer on it.
Result<windowsAuthenticated> readAuthenticated(windowsipc::Conn& conn) {
  windowsAuthenticated hello;
  TV_CHECK(windowsipc::windowsMessage(conn, hello));
  return hello;
}

}  // namespace tarnvex::vpn
