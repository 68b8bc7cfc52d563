#include "internal/netif/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "internal/netif/name.h"
#include "internal/netif/netlink.h"

namespace tarnvex::netif {

const Error& ErrEndOfStream() {
  static const Error err = errors::New("EOF");
  return err;
}

const Error& ErrShortBuffer() {
  static const Error err = errors::New("short buffer");
  return err;
}

const Error& ErrOutsidePolicy() {
  static const Error err = errors::New("packet is outside the VPN policy");
  return err;
}

const Error& ErrAdapterExists() {
  static const Error err = errors::New("VPN adapter name already exists");
  return err;
}

namespace {

constexpr const char* kTunPath = "/dev/net/tun";
// Larger than any packet a TUN device can deliver.
constexpr std::size_t kMaxDevicePacket = 65536;
// Packets the device keeps for its reader. The kernel drops whatever finds
// the queue full, a small packet as readily as a bulk one, and the reader
// can tell them apart only once it has read them; a reader whose thread
// runs late under load finds ~60 ms of a gigabit stream here instead of the
// kernel's default 500 packets (~7 ms).
constexpr std::uint32_t kDeviceQueue = 4096;

// Packets per frame of an offloading device. Each frame the reader takes
// is a sleep and a wake-up fewer for every thread behind it, which on a
// guest whose every wake-up is a call to its host is most of a packet's
// cost: frames of forty packets (about 42 KiB) carried a bulk TCP stream
// twice as fast as frames of eight, for half the CPU per gigabit. A longer
// burst waits ahead of a small packet in each queue on the way, but the
// small ones take a queue of their own in the reader, and the round trip
// under a bulk stream stayed within a few milliseconds, busy or idle.
constexpr std::uint32_t kOffloadSegments = 40;

}  // namespace

Tun::Tun(std::string name, std::string kernel_name, int index, int fd, int wake_fd, bool offload)
    : name_(std::move(name)),
      kernel_name_(std::move(kernel_name)),
      index_(index),
      fd_(fd),
      wake_fd_(wake_fd),
      overflow_(offload ? 0 : kMaxDevicePacket),
      offload_(offload),
      frame_(offload ? OffloadHeader::kSize + kMaxDevicePacket : 0) {}

Tun::~Tun() { (void)Close(); }

Result<std::unique_ptr<Tun>> Tun::Create(std::string_view long_name, Framing framing) {
  TV_CHECK(ValidateLongName(long_name));
  std::string kernel = netif::KernelName(long_name);
  auto nl = TV_TRY(Netlink::Open());
  for (std::string_view name : {long_name, std::string_view(kernel)}) {
    auto existing = TV_TRY(nl.FindLink(name));
    if (existing) return errors::Fail(ErrAdapterExists());
  }

  int fd = ::open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::Fail(errors::PathError("open", kTunPath, errno));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, kernel.data(), kernel.size());
  // IFF_TUN_EXCL: fail rather than attach when a device of the name exists.
  const bool offload = framing == Framing::kOffload;
  ifr.ifr_flags = static_cast<short>(IFF_TUN | (framing == Framing::kPacketInfo ? 0 : IFF_NO_PI) |
                                     (offload ? IFF_VNET_HDR : 0) | IFF_TUN_EXCL);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    if (err == EBUSY || err == EEXIST) return errors::Fail(ErrAdapterExists());
    return errors::Fail(errors::Wrap(fmt::format("create TUN device {}", kernel), errors::FromErrno(err)));
  }

  // From here on closing fd removes the new device.
  auto fail = [&](Error err) -> Result<std::unique_ptr<Tun>> {
    ::close(fd);
    return errors::Fail(std::move(err));
  };
  auto link = nl.FindLink(kernel);
  if (!link) return fail(link.error());
  if (!*link) return fail(errors::Errorf("TUN device {} vanished", kernel));
  int index = (*link)->index;
  if (auto r = nl.SetAlias(index, long_name); !r) return fail(r.error());
  if (auto r = nl.AddAltName(index, long_name); !r) {
    // The alias alone is enough where the kernel has no alternative names;
    // a name taken meanwhile by another interface is not.
    if (r.error().Errno() == EEXIST) return fail(ErrAdapterExists());
  }
  if (auto r = nl.SetTxQueueLen(index, kDeviceQueue); !r) return fail(r.error());
  if (offload) {
    // Checksums, and TCP segmentation where the frames can be kept short;
    // without either the frames stay whole packets behind a header that
    // says so.
    const bool short_frames = nl.SetGsoMaxSegs(index, kOffloadSegments).has_value();
    (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | (short_frames ? TUN_F_TSO4 : 0));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(errors::Wrap("create eventfd", errors::FromErrno(errno)));
  return std::unique_ptr<Tun>(new Tun(std::string(long_name), std::move(kernel), index, fd, wake, offload));
}

Result<std::size_t> Tun::Read(std::span<std::uint8_t> buf) { return Read(buf, true); }

// One call using fd_, counted while it lives; open() is false once the
// device is closed, and then fd_ must not be used.
class Tun::Use {
 public:
  explicit Use(Tun& t) : t_(t) {
    t_.users_.fetch_add(1);
    open_ = !t_.closed_.load();
  }
  ~Use() {
    // Close marks the device closed before it looks at the count, so either
    // it sees this call or this call sees it waiting.
    if (t_.users_.fetch_sub(1) == 1 && t_.closed_.load()) t_.users_.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  bool open() const { return open_; }

 private:
  Tun& t_;
  bool open_;
};

Result<std::size_t> Tun::Read(std::span<std::uint8_t> buf, bool wait) {
  Use use(*this);
  if (!use.open()) return errors::Fail(ErrEndOfStream());

  // fd_ stays open while this call is counted.
  for (;;) {
    if (closed_.load()) return errors::Fail(ErrEndOfStream());
    ssize_t n;
    if (offload_) {
      if (cutter_.Pending()) {
        const std::size_t got = cutter_.Next(buf);
        if (got > buf.size()) return errors::Fail(ErrShortBuffer());
        if (got > 0) return got;
      }
      n = ::read(fd_, frame_.data(), frame_.size());
      if (n >= 0) {
        // A frame the cutter cannot read yields nothing and the next is read.
        cutter_.Load(std::span<const std::uint8_t>(frame_.data(), static_cast<std::size_t>(n)));
        continue;
      }
    } else {
      iovec iov[2] = {{buf.data(), buf.size()}, {overflow_.data(), overflow_.size()}};
      n = ::readv(fd_, iov, 2);
      if (n >= 0) {
        if (static_cast<std::size_t>(n) > buf.size()) return errors::Fail(ErrShortBuffer());
        return static_cast<std::size_t>(n);
      }
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errors::Fail(errors::Wrap("read packet", errors::FromErrno(errno)));
    if (!wait) return std::size_t{0};
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return errors::Fail(errors::Wrap("wait for packet", errors::FromErrno(errno)));
    }
  }
}

Result<bool> Tun::Wait(pollfd& other, int timeout_ms) {
  Use use(*this);
  if (!use.open()) return errors::Fail(ErrEndOfStream());
  // Packets left of a cut frame are waiting already: only a look.
  const bool cut = offload_ && cutter_.Pending();
  pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {other.fd, other.events, 0}};
  int n;
  do {
    n = ::poll(fds, 3, cut ? 0 : timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errors::Fail(errors::Wrap("wait for packet", errors::FromErrno(errno)));
  if (closed_.load()) return errors::Fail(ErrEndOfStream());
  other.revents = fds[2].revents;
  return cut || (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

namespace {

// Writes one frame; 0 or the write's errno.
int WriteFrame(int fd, const iovec* iov, int parts) {
  for (;;) {
    if (::writev(fd, iov, parts) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Result<std::size_t> Tun::Write(std::span<const std::uint8_t> packet) {
  Use use(*this);
  if (!use.open()) return errors::Fail(ErrEndOfStream());
  if (!Sendable(packet)) return errors::Fail(ErrOutsidePolicy());
  // Behind an offload header that asks for nothing: the stack checks the
  // packet's checksums as it would without one.
  std::uint8_t header[OffloadHeader::kSize] = {};
  iovec iov[2] = {{header, sizeof header}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  const int parts = offload_ ? 2 : 1;
  if (int err = WriteFrame(fd_, iov + (2 - parts), parts); err != 0) {
    return errors::Fail(errors::Wrap("write packet", errors::FromErrno(err)));
  }
  return packet.size();
}

Result<void> Tun::WriteBatch(std::span<const std::span<const std::uint8_t>> packets) {
  if (!offload_) {
    for (const auto& p : packets) TV_CHECK(Write(p));
    return {};
  }
  Use use(*this);
  if (!use.open()) return errors::Fail(ErrEndOfStream());
  std::size_t sendable = 0;
  while (sendable < packets.size() && Sendable(packets[sendable])) ++sendable;
  FrameJoiner joiner;
  std::array<iovec, FrameJoiner::kMaxPackets + 2> iov;
  for (std::size_t at = 0; at < sendable;) {
    const std::size_t n = joiner.Join(packets.subspan(at, sendable - at));
    const OffloadHeader& header = joiner.Header();
    iov[0] = {const_cast<OffloadHeader*>(&header), OffloadHeader::kSize};
    int parts = 1;
    for (const auto& piece : joiner.Pieces()) iov[parts++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
    int err = WriteFrame(fd_, iov.data(), parts);
    if (err == EINVAL && n > 1) {
      // A kernel that will not take the joined frame takes its packets.
      for (std::size_t k = at; k < at + n; ++k) TV_CHECK(Write(packets[k]));
      err = 0;
    }
    if (err != 0) return errors::Fail(errors::Wrap("write packet", errors::FromErrno(err)));
    at += n;
  }
  if (sendable < packets.size()) return errors::Fail(ErrOutsidePolicy());
  return {};
}

Result<int> Tun::Duplicate() {
  Use use(*this);
  if (!use.open()) return errors::Fail(ErrEndOfStream());
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(errors::Wrap("duplicate TUN device", errors::FromErrno(errno)));
  return fd;
}

Result<void> Tun::Close() {
  std::call_once(once_, [this] {
    closed_.store(true);
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
    for (int u = users_.load(); u != 0; u = users_.load()) users_.wait(u);
    if (::close(fd_) < 0) close_err_ = errors::Wrap("close TUN device", errors::FromErrno(errno));
    fd_ = -1;
    ::close(wake_fd_);
    wake_fd_ = -1;
  });
  if (close_err_) return errors::Fail(*close_err_);
  return {};
}

}  // namespace tarnvex::netif
