#include "internal/tunnel/packet_pipe.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "internal/codec/encoding.h"
#include "internal/codec/json.h"
#include "internal/netif/tun.h"
#include "internal/protocol/stream.h"
#include "internal/profile/control_pipe.h"
#include "internal/windowsipc/message.h"

namespace tarnvex::vpn {

std::string windowsPacketSocket(std::string_view profile) {
  return std::string(windowsipc::kPipePrefix) + "solvenor-vpn-" + std::string(profile) + "-packets";
}

const Error& ErrInvalidPacketIPCLength() {
  static const Error err = errors::New("invalid packet IPC length");
  return err;
}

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

packetPipe::packetPipe(windowsipc::Conn conn, std::string name) : conn_(std::move(conn)), name_(std::move(name)) {
  // The socket holds little of what this end writes. While the other end
  // is behind, its packets wait in this end's own queues, where the small
  // ones go first and stale bulk is dropped, instead of in the socket, where
  // each new packet would wait behind everything written before it.
  const int room = static_cast<int>(kPacketPipeSendBuffer);
  (void)::setsockopt(conn_.Fd(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
}

packetPipe::~packetPipe() = default;

Result<void> packetPipe::Close() {
  // shutdown wakes a reader blocked on the socket; the descriptor itself
  // stays until the object goes, so a racing call never meets a reused one.
  if (conn_.Valid()) ::shutdown(conn_.Fd(), SHUT_RDWR);
  return {};
}

namespace {

// The frame length announced at `p`.
std::size_t FrameLength(const std::uint8_t* p) { return (std::size_t{p[0]} << 8) | p[1]; }

bool ValidLength(std::size_t len) { return len >= kMinPacketIPC && len <= kMaxPacketIPC; }

// The pieces one system call takes at most (the system's IOV_MAX), an even
// number so that a call never starts inside a frame's length.
constexpr std::size_t kMaxPieces = 1024;

// The most WriteAtOnce sends with one write: well below what a local stream
// socket with the pipe's send buffer puts into one buffer of its own.
constexpr std::size_t kAtOnceBytes = 8192;
static_assert(kAtOnceBytes + 64 <= kPacketPipeSendBuffer);

// The read buffer: a full burst of the largest frames.
constexpr std::size_t kReadBuffer = 64 * (kMaxPacketIPC + 2);

}  // namespace

bool packetPipe::Ready() const {
  const std::size_t have = rend_ - rpos_;
  if (have < 2) return false;
  const std::size_t len = FrameLength(rbuf_.data() + rpos_);
  return !ValidLength(len) || have >= 2 + len;
}

Result<std::size_t> packetPipe::Read(std::span<std::uint8_t> buf) {
  if (rbuf_.empty()) rbuf_.resize(kReadBuffer);
  for (;;) {
    const std::size_t have = rend_ - rpos_;
    if (have >= 2) {
      const std::size_t len = FrameLength(rbuf_.data() + rpos_);
      if (!ValidLength(len) || len > buf.size()) return errors::Fail(ErrInvalidPacketIPCLength());
      if (have >= 2 + len) {
        std::memcpy(buf.data(), rbuf_.data() + rpos_ + 2, len);
        rpos_ += 2 + len;
        return len;
      }
    }
    if (rpos_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, have);
      rpos_ = 0;
      rend_ = have;
    }
    auto n = conn_.Read(std::span(reinterpret_cast<char*>(rbuf_.data()) + rend_, rbuf_.size() - rend_));
    if (!n) {
      if (!errors::Is(n.error(), windowsipc::ErrEOF())) return errors::Fail(n.error());
      // A clean end between frames, or after a length whose packet never
      // started; inside a length or a packet it is cut short.
      if (have == 0 || have == 2) return errors::Fail(netif::ErrEndOfStream());
      return errors::Fail(protocol::ErrUnexpectedEOF());
    }
    rend_ += *n;
  }
}

Result<std::size_t> packetPipe::Write(std::span<const std::uint8_t> packet) {
  if (packet.size() < kMinPacketIPC || packet.size() > kMaxPacketIPC)
    return errors::Fail(ErrInvalidPacketIPCLength());
  char frame[kMaxPacketIPC + 2];
  frame[0] = static_cast<char>(packet.size() >> 8);
  frame[1] = static_cast<char>(packet.size() & 0xff);
  std::memcpy(frame + 2, packet.data(), packet.size());
  std::lock_guard lock(writeMu_);
  TV_CHECK(FlushPending());
  TV_CHECK(conn_.Write(std::string_view(frame, packet.size() + 2)));
  return packet.size();
}

Result<void> packetPipe::FlushPending() {
  if (pendingPos_ < pending_.size())
    TV_CHECK(conn_.Write(std::string_view(pending_.data() + pendingPos_, pending_.size() - pendingPos_)));
  pending_.clear();
  pendingPos_ = 0;
  return {};
}

Result<bool> packetPipe::SendPendingNoWait() {
  while (pendingPos_ < pending_.size()) {
    const ssize_t n = ::send(conn_.Fd(), pending_.data() + pendingPos_, pending_.size() - pendingPos_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return false;
      return errors::Fail(errors::FromErrno(errno));
    }
    pendingPos_ += static_cast<std::size_t>(n);
  }
  pending_.clear();
  pendingPos_ = 0;
  return true;
}

Result<bool> packetPipe::WritePending() {
  std::lock_guard lock(writeMu_);
  return SendPendingNoWait();
}

std::size_t packetPipe::Frame(std::span<const std::span<const std::uint8_t>> packets) {
  heads_.resize(packets.size());
  iov_.clear();
  iov_.reserve(2 * packets.size());
  std::size_t framed = 0;
  for (const auto& packet : packets) {
    if (!ValidLength(packet.size())) break;
    auto& head = heads_[framed];
    head[0] = static_cast<std::uint8_t>(packet.size() >> 8);
    head[1] = static_cast<std::uint8_t>(packet.size() & 0xff);
    iov_.push_back(iovec{head.data(), head.size()});
    iov_.push_back(iovec{const_cast<std::uint8_t*>(packet.data()), packet.size()});
    ++framed;
  }
  return framed;
}

Result<std::size_t> packetPipe::WriteNoWait(std::span<const std::span<const std::uint8_t>> packets) {
  std::lock_guard lock(writeMu_);
  if (!TV_TRY(SendPendingNoWait())) return std::size_t{0};
  const std::size_t framed = Frame(packets);
  const std::size_t taken = TV_TRY(SendFramedNoWait());
  if (framed < packets.size() && taken == framed) return errors::Fail(ErrInvalidPacketIPCLength());
  return taken;
}

std::size_t packetPipe::WriteAtOnce(std::span<const std::span<const std::uint8_t>> packets) {
  std::unique_lock lock(writeMu_, std::try_to_lock);
  if (!lock.owns_lock() || pendingPos_ < pending_.size()) return 0;
  // One write of at most kAtOnceBytes: a local stream socket takes that much
  // in one piece (a buffer of its own) or nothing.
  std::size_t n = 0, bytes = 0;
  while (n < packets.size() && bytes + packets[n].size() + 2 <= kAtOnceBytes) bytes += packets[n++].size() + 2;
  (void)Frame(packets.first(n));
  auto taken = SendFramedNoWait();
  if (!taken) return 0;
  // Were a frame taken in part all the same, it is finished now, waiting if
  // it must: no other write may be coming to send its tail.
  if (pendingPos_ < pending_.size()) (void)FlushPending();
  return *taken;
}

Result<std::size_t> packetPipe::SendFramedNoWait() {
  // The pieces before `at` went whole; the one at `at` may have gone in part
  // (its start and length are moved past what went).
  std::size_t at = 0;
  while (at < iov_.size()) {
    msghdr msg{};
    msg.msg_iov = iov_.data() + at;
    msg.msg_iovlen = std::min(iov_.size() - at, kMaxPieces);
    const ssize_t n = ::sendmsg(conn_.Fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return errors::Fail(errors::FromErrno(errno));
    }
    auto left = static_cast<std::size_t>(n);
    while (at < iov_.size() && left >= iov_[at].iov_len) left -= iov_[at++].iov_len;
    if (left > 0) {
      iov_[at].iov_base = static_cast<std::uint8_t*>(iov_[at].iov_base) + left;
      iov_[at].iov_len -= left;
    }
  }
  if (at == iov_.size()) return iov_.size() / 2;
  // Frame `at / 2` is taken once its first byte went: its length went (the
  // piece at `at` is its packet) or began to. The rest of it waits in
  // pending_.
  const std::size_t frame = at / 2;
  const bool started = at % 2 == 1 || iov_[at].iov_len < 2;
  if (!started) return frame;
  pending_.clear();
  pendingPos_ = 0;
  for (std::size_t i = at; i < 2 * frame + 2; ++i) {
    const auto* p = static_cast<const char*>(iov_[i].iov_base);
    pending_.insert(pending_.end(), p, p + iov_[i].iov_len);
  }
  return frame + 1;
}

Result<void> packetPipe::WriteBatch(std::span<const std::span<const std::uint8_t>> packets) {
  std::lock_guard lock(writeMu_);
  TV_CHECK(FlushPending());
  const bool refused = Frame(packets) < packets.size();
  for (std::size_t at = 0; at < iov_.size(); at += kMaxPieces)
    TV_CHECK(conn_.WriteVec(std::span(iov_).subspan(at, std::min(kMaxPieces, iov_.size() - at))));
  if (refused) return errors::Fail(ErrInvalidPacketIPCLength());
  return {};
}

Result<std::unique_ptr<packetPipe>> openPacketPipe(windowsipc::Conn conn, const windowsAuthenticated& hello) {
  std::string line = TV_TRY(codec::EncodeJSON(hello));
  TV_CHECK(windowsipc::writeMessageLine(conn, line));
  windowsDeviceReady ready;
  TV_CHECK(windowsipc::windowsMessage(conn, ready));
  if (ready.Event != "device-ready")
    return errors::Fail(errors::New("network manager did not authorize packet device"));
  return std::make_unique<packetPipe>(std::move(conn), std::move(ready.Device));
}

Result<windowsAuthenticated> readAuthenticated(windowsipc::Conn& conn) {
  windowsAuthenticated hello;
  TV_CHECK(windowsipc::windowsMessage(conn, hello));
  return hello;
}

std::string attemptErrorText(std::string_view error) {
  std::string text;
  text.reserve(error.size());
  for (std::size_t i = 0; i < error.size();) {
    const codec::DecodedRune r = codec::DecodeRune(error.substr(i));
    if (r.rune == codec::kRuneError && r.size == 1) {
      codec::AppendRune(text, codec::kRuneError);
    } else {
      text.append(error.substr(i, r.size));
    }
    i += r.size;
  }
  return cutText(text, kAttemptErrorMax);
}

}  // namespace tarnvex::vpn
