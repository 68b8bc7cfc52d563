/*
 * Runs a userspace WireGuard device as a child process and talks to it over a Unix socket. Create
 * binds the socket, hands it and the tunnel descriptor to the program, and starts a watcher
 * thread. Set and Get each open a fresh connection through Exchange, while Up raises the link over
 * netlink as a separate step. The watcher and Close share the exit text and closing flags under
 * mu_, and exactly one of them reaps the child: the watcher if the program ends by itself, Close
 * otherwise. Close must stop the watcher before it signals the program.
 */
#include "internal/wgclient/device.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "internal/netif/netlink.h"

namespace tarnvex::wgclient {
namespace {

// One configuration exchange may take this long.
constexpr int kExchangeTimeoutMs = 5000;
// A replies longer than this is not a device's.
constexpr std::size_t kMaxReply = 1 << 20;
// How long a stopped device program may take to end before it is killed.
constexpr int kStopGraceMs = 3000;

Error SysError(std::string_view what, int err) { return errors::Wrap(what, errors::FromErrno(err)); }

// The folder for the device's socket: root's own, not reachable by others.
Result<void> PrepareSocketDir() {
  // An existing folder is fine at this point; the checks below decide whether it can be used.
  if (::mkdir(kDeviceSocketDir, 0700) != 0 && errno != EEXIST)
    return errors::Fail(errors::PathError("mkdir", kDeviceSocketDir, errno));
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place fails the S_ISDIR test.
  if (::lstat(kDeviceSocketDir, &st) != 0) return errors::Fail(errors::PathError("lstat", kDeviceSocketDir, errno));
  // The mask 0022 covers write access for group and others: mode 0755 passes, 0775 is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0022) != 0)
    return errors::Fail(errors::Errorf("{} is not a private folder of LocalSystem", kDeviceSocketDir));
  return {};
}

// A listening socket at `path`, replacing a socket an earlier run left there.
Result<int> BindSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is >= because the terminating zero must fit too; with the 108 bytes of Linux
  // the longest path is 107.
  if (path.size() >= sizeof addr.sun_path) return errors::Fail(errors::PathError("bind", path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a leftover socket is removed. A regular file or a link at this path is left alone and
    // reported as EEXIST.
    if (!S_ISSOCK(st.st_mode)) return errors::Fail(errors::PathError("bind", path, EEXIST));
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(SysError("socket", errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return errors::Fail(errors::PathError("listen", path, err));
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

std::string DescribeExit(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return fmt::format("exit status {}", info.si_status);
  return fmt::format("killed by signal {}", info.si_status);
}

}  // namespace

std::string AdapterName(std::string_view id) {
  // Drops the three characters of the "wg-" prefix: "wg-00000000000a" becomes
  // "Corvane-WG-00000000000a". An id of three characters or fewer is used whole.
  return "Corvane-WG-" + std::string(id.size() > 3 ? id.substr(3) : id);
}

Result<std::unique_ptr<netif::Tun>> CreateAdapter(std::string_view name, std::uint32_t mtu) {
  // The device program reads and writes frames with the packet-information
  // header on a descriptor it is handed.
  auto tun = TV_TRY(netif::Tun::Create(name, netif::Tun::Framing::kPacketInfo));
  auto nl = TV_TRY(netif::Netlink::Open());
  TV_CHECK(nl.SetMTU(tun->Index(), mtu));
  return tun;
}

Result<std::unique_ptr<Device>> Device::Create(std::unique_ptr<netif::Tun> adapter) {
  TV_CHECK(PrepareSocketDir());
  std::string socket_path = std::string(kDeviceSocketDir) + "/" + adapter->KernelName() + ".sock";

  // The socket listens before the program starts, so a client can connect at once and wait in the
  // backlog until the device accepts.
  int listen_fd = TV_TRY(BindSocket(socket_path));
  auto tun_fd = adapter->Duplicate();
  if (!tun_fd) {
    ::close(listen_fd);
    ::unlink(socket_path.c_str());
    return errors::Fail(tun_fd.error());
  }
  // Above the descriptors the child gets, so that moving them is a real dup.
  int high_tun = ::fcntl(*tun_fd, F_DUPFD_CLOEXEC, 10);
  // If the socket sat at 3, placing the tunnel there would overwrite it before it was moved to 4.
  // Numbers from 10 up rule out such a clash.
  int high_sock = ::fcntl(listen_fd, F_DUPFD_CLOEXEC, 10);
  ::close(*tun_fd);
  ::close(listen_fd);

  std::string prog = kDeviceProgram, flag = "-f", name = adapter->KernelName();
  std::vector<char*> argv = {prog.data(), flag.data(), name.data(), nullptr};
  // The device logs nothing: its log could carry key material.
  std::string env[] = {"LOG_LEVEL=silent", "WG_PROCESS_FOREGROUND=1", "WG_TUN_FD=3", "WG_UAPI_FD=4",
                       "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, high_tun, 3);
  posix_spawn_file_actions_adddup2(&actions, high_sock, 4);
  // Everything from 5 up is closed in the child, so descriptors the parent opened without
  // close-on-exec do not leak into it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive exec. Without this reset a SIGTERM blocked in the parent
  // would stay pending in the child, and Close would have to wait out its grace period and kill.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, kDeviceProgram, &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(high_tun);
  ::close(high_sock);
  if (rc != 0) {
    ::unlink(socket_path.c_str());
    return errors::Fail(errors::PathError("start", kDeviceProgram, rc));
  }
  // A pidfd becomes readable when the process ends, so poll can wait for the exit and for a
  // wake-up from Close together.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pidfd < 0 || wake < 0) {
    // The program is already running here, so it has to be killed and reaped; errno is kept from
    // before those calls.
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (pidfd >= 0) ::close(pidfd);
    if (wake >= 0) ::close(wake);
    ::unlink(socket_path.c_str());
    return errors::Fail(SysError("watch WireGuard device", err));
  }
  std::unique_ptr<Device> dev(new Device(std::move(adapter), std::move(socket_path), pid, pidfd, wake));
  // The thread starts only after the constructor has finished, so Watch finds every field it reads
  // in place.
  dev->watcher_ = std::thread([d = dev.get()] { d->Watch(); });
  return dev;
}

Device::Device(std::unique_ptr<netif::Tun> adapter, std::string socket_path, pid_t pid, int pidfd, int wake)
    : adapter_(std::move(adapter)), socket_path_(std::move(socket_path)), pid_(pid), pidfd_(pidfd), wake_(wake) {}

Device::~Device() { Close(); }

void Device::Watch() {
  pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The exit is looked at before the wake-up. If both are ready, the watcher reaps the child and
    // Close finds exit_text_ set.
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) return;  // Close reaps the program itself
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
  }
  std::function<void()> callback;
  {
    std::lock_guard lock(mu_);
    exit_text_ = DescribeExit(info);
    // The callback is moved out under the lock and called after it is released, so it can call
    // Exited or Close without a deadlock. Once closing_ is set it is not called.
    if (!closing_) callback = std::move(on_exit_);
  }
  exited_cv_.notify_all();
  if (callback) callback();
}

// If the program has already ended, the callback runs at once on the caller's thread; otherwise it
// is stored for the watcher. Deciding under mu_ keeps an exit from slipping between the two.
void Device::OnExit(std::function<void()> callback) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    if (exit_text_ && !closing_) now = true;
    else on_exit_ = std::move(callback);
  }
  if (now && callback) callback();
}

std::optional<std::string> Device::Exited() const {
  std::lock_guard lock(mu_);
  return exit_text_;
}

void Device::Close() {
  {
    std::lock_guard lock(mu_);
    // A repeated call returns here, so the destructor may follow an explicit Close.
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    on_exit_ = nullptr;
  }
  // Stop the watcher first, then end and reap the program here.
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // Close may be called from the exit callback, on the watcher thread itself. A thread cannot join
  // itself, so it is detached instead.
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
  else if (watcher_.joinable()) watcher_.detach();
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = exit_text_.has_value();
  }
  // The pid may be signalled only while the child is unreaped; after that the kernel may give the
  // number to another process.
  if (!reaped) {
    ::kill(pid_, SIGTERM);
    pollfd p{pidfd_, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, kStopGraceMs);
    } while (n < 0 && errno == EINTR);
    // A result of 0 means the 3000 ms passed without an exit, so the program is killed.
    if (n == 0) ::kill(pid_, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    exit_text_ = DescribeExit(info);
  }
  ::close(pidfd_);
  ::close(wake_);
  ::unlink(socket_path_.c_str());
  (void)adapter_->Close();
}

Result<std::string> Device::Exchange(std::string_view request) {
  {
    // The lock covers this test alone, so a slow exchange does not hold up Exited or Close.
    std::lock_guard lock(mu_);
    if (closed_ || exit_text_) return errors::Fail(errors::New("WireGuard device is not running"));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(SysError("socket", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The limit applies to each blocking call, so a reply that arrives in pieces gets up to 5
  // seconds for each piece.
  timeval tv{kExchangeTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return errors::Fail(SysError("connect WireGuard device", errno));
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, hence the offset. MSG_NOSIGNAL turns a vanished
    // device into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(SysError("write WireGuard device", errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  // The reply ends with an empty line.
  std::string reply;
  char buf[4096];
  while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\n\n") != 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(SysError("read WireGuard device", errno));
    if (n == 0) return errors::Fail(errors::New("WireGuard device closed the connection"));
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.size() > kMaxReply) return errors::Fail(errors::New("WireGuard device reply too long"));
  }
  reply.resize(reply.size() - 1);  // keep one line feed after the last line
  // The last line is "errno=N".
  std::size_t last = reply.rfind('\n', reply.size() - 2);
  // For "rx_bytes=5\nerrno=0\n\n" the text is now 19 bytes and the last inner line feed is at 10,
  // so start is 11 and status is "errno=0". The caller gets "rx_bytes=5\n".
  std::size_t start = last == std::string::npos ? 0 : last + 1;
  std::string_view status(reply.data() + start, reply.size() - start - 1);
  if (status.substr(0, 6) != "errno=") return errors::Fail(errors::New("WireGuard device reply without status"));
  if (status != "errno=0") return errors::Fail(errors::Errorf("WireGuard device refused the request ({})", status));
  reply.resize(start);
  return reply;
}

Result<void> Device::Set(std::string_view config) {
  std::string request = "set=1\n";
  request += config;
  // config has to end with a line feed itself; the one added here then forms the empty line that
  // ends the request.
  request += "\n";
  auto r = Exchange(request);
  std::fill(request.begin(), request.end(), '\0');
  if (!r) return errors::Fail(r.error());
  return {};
}

Result<std::string> Device::Get() { return Exchange("get=1\n\n"); }

Result<void> Device::Up() {
  auto nl = TV_TRY(netif::Netlink::Open());
  return nl.SetUp(adapter_->Index(), true);
}

// Totals are taken over all peers: rx_bytes=100 and rx_bytes=50 give rx 150, while the handshake
// kept is the latest one.
DeviceStats ParseStats(std::string_view text) {
  DeviceStats s;
  std::uint64_t handshake = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
    // A value that is not wholly decimal or does not fit 64 bits counts as 0, and parsing goes on.
    if (ec != std::errc() || end != v.data() + v.size()) n = 0;
    if (k == "rx_bytes") s.rx += n;
    else if (k == "tx_bytes") s.tx += n;
    else if (k == "last_handshake_time_sec" && n > handshake) handshake = n;
  }
  // The time is capped before the cast, since a larger unsigned value would turn negative.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  s.last_handshake = static_cast<std::int64_t>(handshake > kMax ? kMax : handshake);
  return s;
}

}  // namespace tarnvex::wgclient
