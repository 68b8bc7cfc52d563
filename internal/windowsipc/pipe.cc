#include "internal/windowsipc/pipe.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "internal/codec/encoding.h"
#include "internal/platform/accounts.h"
#include "internal/platform/fileops.h"
#include "internal/platform/folders.h"
#include "internal/platform/security.h"
#include "internal/platform/sid.h"

namespace tarnvex::windowsipc {

namespace {

struct Range {
  char32_t lo, hi;
};
constexpr Range kNameChars[] = {
#include "internal/windowsipc/name_chars.inc"
};

bool LetterOrDigit(char32_t c) {
  auto it = std::upper_bound(std::begin(kNameChars), std::end(kNameChars), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(kNameChars) && c <= std::prev(it)->hi;
}

constexpr auto kBusyRetry = std::chrono::milliseconds(10);
// How long Accept waits before it tries again after running out of
// descriptors or buffers.
constexpr int kAcceptBackoffMs = 100;

Result<void> ContextDone(const Context& ctx) {
  if (ctx.stop.stop_requested()) return errors::Fail(ErrCanceled());
  if (ctx.deadline && std::chrono::steady_clock::now() >= *ctx.deadline) return errors::Fail(ErrDeadlineExceeded());
  return {};
}

Result<uid_t> PeerUid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errors::Fail(errors::FromErrno(errno));
  return cred.uid;
}

// Both directions of a pipe buffer 64 KiB.
void SetBuffers(int fd) {
  int size = static_cast<int>(kPipeBufferSize);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

std::string Rest(std::string_view name) { return std::string(name.substr(kPipePrefix.size())); }

Error PipeError(std::string_view op, std::string_view name, int errnum) {
  return errors::PathError(op, name, errnum);
}

// A bind's private folder in the account's pipe folder.
constexpr std::string_view kBindPrefix = ".bind-";

// Opens and locks (flock `how`) the bind folder `path`; invalid when it
// cannot, or when the name no longer holds the folder that was locked
// (another bind's clean-up took it first).
platform::UniqueFd LockBindFolder(const std::string& path, int how) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat held {}, named {};
  if (!fd.Valid() || ::flock(fd.Get(), how) != 0 || ::fstat(fd.Get(), &held) != 0 ||
      ::lstat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino || held.st_dev != named.st_dev ||
      held.st_uid != ::geteuid())
    fd.Reset();
  return fd;
}

// Removes the bind folders of `folder` that no bind holds.
void RemoveDeadBindFolders(const std::string& folder) {
  platform::UniqueFd dfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd.Valid()) return;
  for (const auto& n : platform::NamesWithPrefix(dfd.Get(), kBindPrefix)) {
    const std::string path = folder + "/" + n;
    platform::UniqueFd held = LockBindFolder(path, LOCK_EX | LOCK_NB);
    if (!held.Valid()) continue;
    ::unlinkat(held.Get(), "s", 0);
    ::rmdir(path.c_str());
  }
}

}  // namespace

const errors::Error& ErrCanceled() {
  static const Error err = errors::New("context canceled");
  return err;
}
const errors::Error& ErrDeadlineExceeded() {
  static const Error err = errors::New("context deadline exceeded").WithErrno(ETIMEDOUT);
  return err;
}
const errors::Error& ErrEOF() {
  static const Error err = errors::New("EOF");
  return err;
}
const errors::Error& ErrTimeout() {
  static const Error err = errors::New("i/o timeout").WithErrno(ETIMEDOUT);
  return err;
}
const errors::Error& ErrListenerClosed() {
  static const Error err = errors::New("use of closed network connection");
  return err;
}

Result<void> ValidatePipeName(std::string_view name) {
  if (name.size() < kPipePrefix.size() || name.substr(0, kPipePrefix.size()) != kPipePrefix) {
    return errors::Fail(errors::New("TrevLon named pipe must use the local \\\\.\\pipe\\trevlon- prefix"));
  }
  std::string_view rest = name.substr(kPipePrefix.size());
  if (rest.empty() || rest.size() > kMaxPipeNameRest) {
    return errors::Fail(errors::New("TrevLon named pipe name must contain 1 to 96 characters"));
  }
  while (!rest.empty()) {
    // An invalid sequence decodes as U+FFFD, which is not a letter either.
    const codec::DecodedRune r = codec::DecodeRune(rest);
    if (!(r.rune == '-' || r.rune == '.' || r.rune == '_' || LetterOrDigit(r.rune))) {
      return errors::Fail(errors::New("TrevLon named pipe name contains an invalid character"));
    }
    rest.remove_prefix(r.size);
  }
  return {};
}

std::string PipeFolder(uid_t server) { return platform::PipeDir() + "/" + std::to_string(server); }

std::string PipeSocketPath(std::string_view name, uid_t server) {
  return PipeFolder(server) + "/trevlon-" + Rest(name);
}

Result<void> PreparePipeNamespace() {
  const std::string dir = platform::PipeDir();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || ::geteuid() != 0) return errors::Fail(errors::PathError("stat", dir, errno));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return errors::Fail(errors::PathError("mkdir", dir, errno));
    }
    // Sticky and open to all only once it is certainly root's folder.
    if (::lstat(dir.c_str(), &st) != 0) return errors::Fail(errors::PathError("stat", dir, errno));
    if (S_ISDIR(st.st_mode) && st.st_uid == 0 && ::chmod(dir.c_str(), 01777) != 0) {
      return errors::Fail(errors::PathError("chmod", dir, errno));
    }
    if (::lstat(dir.c_str(), &st) != 0) return errors::Fail(errors::PathError("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || ((st.st_mode & 0022) != 0 && (st.st_mode & S_ISVTX) == 0)) {
    return errors::Fail(errors::Errorf("pipe namespace {} is not protected", dir).WithErrno(EPERM));
  }
  return {};
}

namespace {

// A folder to serve from: a real folder of `uid` that nobody else may write.
bool ServingFolder(const struct stat& st, uid_t uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0022) == 0;
}

// Opens `dir` without following a link and, when it is a folder of this
// process's account, gives it its mode: others may pass through, not list.
Result<void> SettleOwnFolder(const std::string& dir, uid_t owner) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", dir, errno));
  platform::UniqueFd dir_fd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errors::Fail(errors::PathError("stat", dir, errno));
  if (st.st_uid != owner) {
    if (::geteuid() != 0 || st.st_uid != 0) {
      return errors::Fail(errors::Errorf("pipe folder {} belongs to another account", dir).WithErrno(EADDRINUSE));
    }
    if (::fchown(fd, owner, static_cast<gid_t>(-1)) != 0) return errors::Fail(errors::PathError("chown", dir, errno));
  }
  if (::fchmod(fd, 0711) != 0) return errors::Fail(errors::PathError("chmod", dir, errno));
  return {};
}

// Moves whatever another account put at `path` out of the way.
Result<void> MoveAside(const std::string& path, uid_t server) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::random_device rd;
    const std::string aside = fmt::format("{}/.stale-{}-{:08x}", platform::PipeDir(), server, rd());
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == ENOENT) return {};
    if (errno != EEXIST) return errors::Fail(errors::PathError("rename", path, errno));
  }
  return errors::Fail(errors::PathError("rename", path, EEXIST));
}

// The serving folder of this process's account, made when missing. Root
// takes its folder back from anyone; another account refuses a folder it
// does not own.
Result<std::string> OwnPipeFolder() {
  const uid_t me = ::geteuid();
  if (me == 0) TV_CHECK(PreparePipeFolder(0));
  else TV_CHECK(PreparePipeNamespace());
  const std::string dir = PipeFolder(me);
  if (me != 0) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errors::Fail(errors::PathError("mkdir", dir, errno));
    TV_CHECK(SettleOwnFolder(dir, me));
  }
  return dir;
}

}  // namespace

Result<void> PreparePipeFolder(uid_t server) {
  if (::geteuid() != 0) return errors::Fail(errors::New("only root prepares pipe folders").WithErrno(EPERM));
  TV_CHECK(PreparePipeNamespace());
  const std::string dir = PipeFolder(server);
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
      if (ServingFolder(st, server)) return {};
      // A folder root made and had not handed over yet is finished here.
      if (!(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0022) == 0)) {
        TV_CHECK(MoveAside(dir, server));
        continue;
      }
    } else if (errno != ENOENT) {
      return errors::Fail(errors::PathError("stat", dir, errno));
    } else if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile: look again
      return errors::Fail(errors::PathError("mkdir", dir, errno));
    }
    auto settled = SettleOwnFolder(dir, server);
    if (settled) return {};
    // Swapped for something else between the checks: look again.
  }
  return errors::Fail(errors::Errorf("pipe folder {} could not be prepared", dir).WithErrno(EADDRINUSE));
}

// --- Conn ---

Result<void> Conn::WaitReady(short events, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return {};
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return errors::Fail(ErrTimeout());
    struct pollfd p {fd_.Get(), events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return errors::Fail(errors::FromErrno(errno));
  }
}

Result<std::size_t> Conn::Read(std::span<char> buf) {
  if (!fd_.Valid()) return errors::Fail(errors::FromErrno(EBADF));
  if (buf.empty()) return std::size_t{0};
  while (true) {
    // With a deadline the socket is tried first and waited on only when it
    // has nothing: one system call per read while data keeps coming. The
    // deadline bounds the wait, not what already came: a caller that was
    // itself held up (a busy machine) past it still gets the answer that
    // came in time.
    ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), read_deadline_ ? MSG_DONTWAIT : 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return errors::Fail(ErrEOF());
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      TV_CHECK(WaitReady(POLLIN, read_deadline_));
      continue;
    }
    if (errno == ECONNRESET) return errors::Fail(ErrEOF());
    return errors::Fail(errors::FromErrno(errno));
  }
}

Result<void> Conn::Write(std::string_view data) {
  iovec piece{const_cast<char*>(data.data()), data.size()};
  return WriteVec(std::span<iovec>(&piece, 1));
}

Result<void> Conn::WriteVec(std::span<iovec> pieces) {
  if (!fd_.Valid()) return errors::Fail(errors::FromErrno(EBADF));
  // As for a read, the deadline bounds only the wait for room.
  while (!pieces.empty() && pieces.front().iov_len == 0) pieces = pieces.subspan(1);
  while (!pieces.empty()) {
    msghdr msg{};
    msg.msg_iov = pieces.data();
    msg.msg_iovlen = pieces.size();
    ssize_t n = ::sendmsg(fd_.Get(), &msg, MSG_NOSIGNAL | (write_deadline_ ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        TV_CHECK(WaitReady(POLLOUT, write_deadline_));
        continue;
      }
      return errors::Fail(errors::FromErrno(errno));
    }
    auto left = static_cast<std::size_t>(n);
    while (!pieces.empty() && left >= pieces.front().iov_len) {
      left -= pieces.front().iov_len;
      pieces = pieces.subspan(1);
    }
    if (left > 0) {
      pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + left;
      pieces.front().iov_len -= left;
    }
  }
  return {};
}

// --- Listener ---

Listener::~Listener() { Close(); }

void Listener::Close() {
  std::lock_guard<std::mutex> guard(mu_);
  if (closed_) return;
  closed_ = true;
  std::uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
  // Free the name, unless someone else's socket sits there by now.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  // Clients still queued are dropped.
  ::shutdown(sock_.Get(), SHUT_RDWR);
  lock_.Unlock();
}

// Running out of descriptors or buffers for a moment (EMFILE, ENFILE,
// ENOBUFS, ENOMEM) and connections aborted before they were taken do not end
// the listener: it waits briefly (or until Close) and goes on.
Result<Conn> Listener::Accept() {
  while (true) {
    struct pollfd p[2] = {{sock_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (closed_) return errors::Fail(ErrListenerClosed());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::FromErrno(errno));
    }
    int fd = ::accept4(sock_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // The waiting client stays queued; try again once connections in
        // hand had a moment to end (Close still ends the wait).
        struct pollfd w {wake_.Get(), POLLIN, 0};
        (void)::poll(&w, 1, kAcceptBackoffMs);
        continue;
      }
      return errors::Fail(errors::FromErrno(e));
    }
    platform::UniqueFd conn(fd);
    auto uid = PeerUid(fd);
    if (!uid || !(*uid == 0 || *uid == server_uid_ || *uid == client_uid_)) continue;  // closed unread
    SetBuffers(fd);
    return Conn(std::move(conn));
  }
}

Result<std::unique_ptr<Listener>> Listen(std::string_view name, std::string_view allowed_client_sid) {
  TV_CHECK(ValidatePipeName(name));
  auto client = platform::ParseSid(allowed_client_sid);
  if (!client) return errors::Fail(errors::Wrap("invalid allowed named pipe client SID", client.error()));
  auto server = platform::ProcessUserSid();
  if (!server) return errors::Fail(errors::New("inspect named pipe server identity"));
  const std::string s = server->String();
  const std::string c = client->String();

  auto folder = OwnPipeFolder();
  if (!folder) return errors::Fail(errors::Wrapf(folder.error(), "listen {}", name));
  std::unique_ptr<Listener> l(new Listener());
  l->name_ = std::string(name);
  l->server_uid_ = ::geteuid();
  l->path_ = PipeSocketPath(name, l->server_uid_);
  auto client_uid = platform::UidForSid(*client);
  if (!client_uid) return errors::Fail(errors::Wrapf(client_uid.error(), "listen {}", name));
  l->client_uid_ = *client_uid;

  // One server per name: the name's lock is held for the listener's life.
  // (Pipe names begin "trevlon-", so ".lock-" names never collide with one.)
  auto lock = platform::FileLock::Acquire(*folder + "/.lock-trevlon-" + Rest(name), false, 0600);
  if (!lock) {
    int e = lock.error().Errno() == EWOULDBLOCK ? EADDRINUSE : lock.error().Errno();
    return errors::Fail(PipeError("listen", name, e ? e : EADDRINUSE));
  }
  l->lock_ = std::move(*lock);
  // A socket file left by an earlier server of this account is stale now.
  struct stat st {};
  if (::lstat(l->path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != l->server_uid_ || ::unlink(l->path_.c_str()) != 0) {
      return errors::Fail(PipeError("listen", name, EADDRINUSE));
    }
  }

  // Bind inside a private folder, give the socket file its access list, and
  // only then move it to its name: nobody can connect before the list holds.
  // The folder is locked while the bind goes on; those no bind holds are
  // what servers killed while binding left.
  RemoveDeadBindFolders(*folder);
  std::string tmpdir;
  platform::UniqueFd bind_lock;
  for (int attempt = 0; attempt < 8 && !bind_lock.Valid(); ++attempt) {
    tmpdir = *folder + "/" + std::string(kBindPrefix) + "XXXXXX";
    if (::mkdtemp(tmpdir.data()) == nullptr) return errors::Fail(PipeError("listen", name, errno));
    bind_lock = LockBindFolder(tmpdir, LOCK_EX);
  }
  if (!bind_lock.Valid()) return errors::Fail(PipeError("listen", name, EEXIST));
  const std::string tmp = tmpdir + "/s";
  auto cleanup = [&] {
    ::unlink(tmp.c_str());
    ::rmdir(tmpdir.c_str());
  };
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (tmp.size() >= sizeof addr.sun_path) {
    cleanup();
    return errors::Fail(PipeError("listen", name, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (raw < 0) {
    cleanup();
    return errors::Fail(PipeError("listen", name, errno));
  }
  l->sock_.Reset(raw);
  if (::bind(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    cleanup();
    return errors::Fail(PipeError("listen", name, errno));
  }
  auto sd = platform::ParseSddl("O:" + s + "D:P(A;;GA;;;SY)(A;;GA;;;" + s + ")(A;;GRGWRC;;;" + c + ")");
  if (!sd) {
    cleanup();
    return errors::Fail(sd.error());
  }
  if (auto r = platform::ApplySecurity(tmp, *sd); !r) {
    cleanup();
    return errors::Fail(errors::Wrapf(r.error(), "listen {}", name));
  }
  if (::listen(raw, SOMAXCONN) != 0) {
    cleanup();
    return errors::Fail(PipeError("listen", name, errno));
  }
  if (::lstat(tmp.c_str(), &st) != 0) {
    cleanup();
    return errors::Fail(PipeError("listen", name, errno));
  }
  l->dev_ = st.st_dev;
  l->ino_ = st.st_ino;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, l->path_.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    cleanup();
    return errors::Fail(PipeError("listen", name, e == EEXIST ? EADDRINUSE : e));
  }
  ::rmdir(tmpdir.c_str());
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return errors::Fail(PipeError("listen", name, errno));
  l->wake_.Reset(wake);
  return l;
}

// --- Dial ---

Result<Conn> Dial(const Context* ctx, std::string_view name, std::string_view expected_server_sid) {
  if (ctx == nullptr) return errors::Fail(errors::New("named pipe dial context is required"));
  TV_CHECK(ValidatePipeName(name));
  auto expected = platform::ParseSid(expected_server_sid);
  if (!expected) return errors::Fail(errors::Wrap("invalid expected named pipe server SID", expected.error()));
  auto server = platform::UidForSid(*expected);
  // An account that does not exist serves nothing.
  if (!server) return errors::Fail(PipeError("open", name, ENOENT));
  const std::string folder = PipeFolder(*server);
  const std::string leaf = "trevlon-" + Rest(name);

  platform::UniqueFd sock;
  while (true) {
    TV_CHECK(ContextDone(*ctx));
    // Only a folder of the expected account is looked into.
    int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return errors::Fail(PipeError("open", name, errno == ENOTDIR || errno == ELOOP ? ENOENT : errno));
    platform::UniqueFd dir_fd(dir);
    struct stat st {};
    if (::fstat(dir, &st) != 0) return errors::Fail(PipeError("open", name, errno));
    if (!ServingFolder(st, *server)) {
      return errors::Fail(errors::Wrap("reject named pipe server",
                                       errors::New("named pipe owner SID does not match the pinned service identity")));
    }
    // The name is opened without following a link and connected to through
    // the open file, so long names fit and nothing is swapped in between.
    int target = ::openat(dir, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) return errors::Fail(PipeError("open", name, errno));
    platform::UniqueFd target_fd(target);
    int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (raw < 0) return errors::Fail(PipeError("open", name, errno));
    sock.Reset(raw);
    SetBuffers(raw);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d", target);
    if (::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int e = errno;
    if (e != EAGAIN) {
      // A socket file nobody serves is a pipe that does not exist.
      return errors::Fail(PipeError("open", name, (e == ECONNREFUSED || e == ENOTSOCK) ? ENOENT : e));
    }
    sock.Reset();
    target_fd.Reset();
    // Every instance is busy: try again shortly.
    auto wake = std::chrono::steady_clock::now() + kBusyRetry;
    if (ctx->deadline) wake = std::min(wake, *ctx->deadline);
    std::this_thread::sleep_until(wake);
  }
  int flags = ::fcntl(sock.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(sock.Get(), F_SETFL, flags & ~O_NONBLOCK);

  auto reject = [&](const Error& cause) {
    sock.Reset();
    return errors::Fail(errors::Wrap("reject named pipe server", cause));
  };
  auto uid = PeerUid(sock.Get());
  if (!uid) return reject(errors::Wrap("read named pipe security descriptor", uid.error()));
  auto owner = platform::SidForUid(*uid);
  if (!owner) return reject(errors::New("read named pipe owner SID"));
  if (owner->String() != expected->String()) {
    return reject(errors::New("named pipe owner SID does not match the pinned service identity"));
  }
  return Conn(std::move(sock));
}

}  // namespace tarnvex::windowsipc
