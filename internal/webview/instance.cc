/*
 * Lets one process per id hold a file lock and hear from later ones over a Unix socket. Acquire
 * picks the folder and tries the flock, then either hands over to the holder and fails, or binds
 * the socket and starts a thread in Listen. That thread waits on the socket and on an eventfd,
 * which the destructor writes to end it. The flock alone decides who owns the id, so files left by
 * an ended process do not block the next.
 */
#include "internal/webview/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tarnvex::webview {

const Error ErrAlreadyRunning = errors::New("another instance is already running");

namespace {

constexpr std::string_view kShow = "show\n";

// The id becomes part of file names, so "a/b" and "../up" must fail: with no slash and no leading
// dot the paths stay inside the chosen folder.
bool ValidId(std::string_view id) {
  if (id.empty() || id.size() > 64 || id[0] == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<void> CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  // lstat does not follow links, so a link to a directory fails the S_ISDIR test.
  if (lstat(dir.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return errors::Fail(errors::Errorf("{} is not a directory", dir));
  if (st.st_uid != geteuid()) return errors::Fail(errors::Errorf("{} belongs to another user", dir));
  // Any group or other bit refuses: 0755 & 077 is 055, while 0700 gives 0.
  if ((st.st_mode & 077) != 0) return errors::Fail(errors::Errorf("{} is open to other users", dir));
  return {};
}

bool SameUser(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, to leave room for the closing zero that the zeroed addr
  // supplies.
  if (path.size() >= sizeof addr.sun_path) {
    return errors::Fail(errors::Errorf("socket path {} is too long", errors::Quote(path)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Tells the running instance to show itself. Failures are not reported: the
// caller is refused either way.
void HandOver(const std::string& path) {
  auto addr = SocketAddress(path);
  if (!addr) return;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 && SameUser(fd)) {
    (void)!send(fd, kShow.data(), kShow.size(), MSG_NOSIGNAL);
  }
  close(fd);
}

}  // namespace

Result<std::string> DefaultInstanceDir(std::string_view id) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    if (CheckPrivateDir(runtime)) return std::string(runtime);
  }
  // Else a folder in the user's own home, which no other user can make
  // first (a predictable name in a shared folder could be).
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
    return errors::Fail(errors::New("no private folder for the instance lock: XDG_RUNTIME_DIR is unset and the "
                                    "account has no home folder"));
  }
  std::string cache = std::string(pw.pw_dir) + "/.cache";
  if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) {
    return errors::Fail(errors::PathError("mkdir", cache, errno));
  }
  std::string dir = fmt::format("{}/{}", cache, id);
  // EEXIST tells only that the name is taken, perhaps by a file or a link, so the entry is checked
  // below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errors::Fail(errors::PathError("mkdir", dir, errno));
  }
  TV_CHECK(CheckPrivateDir(dir));
  return dir;
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(std::string_view id,
                                                            std::function<void()> on_second_instance,
                                                            std::string dir) {
  if (!ValidId(id)) return errors::Fail(errors::Errorf("invalid instance id {}", errors::Quote(id)));
  if (dir.empty()) dir = TV_TRY(DefaultInstanceDir(id));

  // From here each early return runs the destructor, which closes whatever was opened and skips
  // descriptors still at -1.
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  lock->on_second_ = std::move(on_second_instance);
  std::string lock_path = fmt::format("{}/{}.lock", dir, id);
  std::string socket_path = fmt::format("{}/{}.sock", dir, id);
  auto addr = TV_TRY(SocketAddress(socket_path));

  // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy would
  // hold the flock after this one is closed.
  lock->lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock->lock_fd_ < 0) return errors::Fail(errors::PathError("open", lock_path, errno));
  struct stat st {};
  if (fstat(lock->lock_fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    return errors::Fail(errors::Errorf("lock file {} is not a private file", errors::Quote(lock_path)));
  }
  if (flock(lock->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return errors::Fail(errors::PathError("flock", lock_path, errno));
    HandOver(socket_path);
    return errors::Fail(ErrAlreadyRunning);
  }

  // The lock is ours: a socket left by an earlier holder is stale.
  if (unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return errors::Fail(errors::PathError("remove", socket_path, errno));
  }
  lock->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (lock->listen_fd_ < 0) return errors::Fail(errors::FromErrno(errno));
  // umask applies to the whole process, so it is put back at once; it makes bind create the socket
  // file without access for others.
  mode_t old_mask = umask(077);
  int rc = bind(lock->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  umask(old_mask);
  if (rc != 0) return errors::Fail(errors::PathError("bind", socket_path, bind_errno));
  // Set only after bind worked, as the destructor removes this path: a refused instance must not
  // delete the running one's socket.
  lock->socket_path_ = socket_path;
  if (listen(lock->listen_fd_, 8) != 0) return errors::Fail(errors::PathError("listen", socket_path, errno));
  lock->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lock->wake_fd_ < 0) return errors::Fail(errors::FromErrno(errno));
  // Started last, when every descriptor Listen reads is set. The raw pointer stays valid because
  // moving the unique_ptr does not move the object and the destructor joins the thread.
  lock->thread_ = std::thread([raw = lock.get()] { raw->Listen(); });
  return lock;
}

void InstanceLock::Listen() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // wake_fd_ is never read, so it stays readable: a stop that breaks the peer loop below is seen
    // again here.
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    bool show = false;
    if (SameUser(fd)) {
      // A peer gets one second to say what it wants.
      char buf[16];
      std::size_t got = 0;
      // A stream may split the message: "sh" then "ow\n" brings got to 2, then 5, and ends the
      // loop. "show\n!" in one piece gives 6 and fails the comparison.
      while (got < kShow.size()) {
        pollfd pfd{fd, POLLIN, 0};
        pollfd both[2] = {pfd, {wake_fd_, POLLIN, 0}};
        if (poll(both, 2, 1000) <= 0 || both[1].revents != 0) break;
        ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      show = std::string_view(buf, got) == kShow;
    }
    close(fd);
    // Runs on this thread, so a slow callback delays the next peer and the destructor. It must not
    // destroy the lock, as the thread would then join itself.
    if (show && on_second_) on_second_();
  }
}

InstanceLock::~InstanceLock() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    // Joined before the descriptors are closed, since Listen still polls them.
    thread_.join();
  }
  // Removed while the lock is still held: after the release a new holder may have bound its own
  // socket at this path.
  if (!socket_path_.empty()) unlink(socket_path_.c_str());
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

}  // namespace tarnvex::webview
